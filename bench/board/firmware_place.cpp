/*
 * Turns an instruction address into a source place through the line table, then, for code in
 * platform sources, climbs the inlined calls until a place outside them is found.
 */
#include "board/firmware_place.h"

#include <stdexcept>

#include "debug/inline_frames.h"
#include "debug/line_table.h"
#include "sim/hex.h"

namespace bench {

namespace {

// The platform layer's sources: register access routines, not the firmware's own code.
bool platform(const std::string& file) { return file.find("Drivers/") != std::string::npos; }

}  // namespace

FirmwarePlace::FirmwarePlace(const LineTable& lines, const std::string& elf_path) : lines_(lines) {
  try {
    inlined_ = std::make_unique<InlineFrames>(elf_path);
  } catch (const std::runtime_error&) {
  }
}

// Defined here because the unique_ptr needs InlineFrames complete, and the header only declares
// it.
FirmwarePlace::~FirmwarePlace() = default;

std::string FirmwarePlace::at(std::uint32_t pc) {
  std::string place = lines_.describe(pc);
  if (place.empty()) return hex(pc);
  if (!platform(place) || !inlined_) return place;
  const auto& frames = inlined_->at(pc);
  // Without a caller outside the platform layer, the last call line visited stands.
  for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
    std::string file = f->call_file;
    const std::string& root = lines_.root();
    if (!root.empty() && file.size() > root.size() && file.compare(0, root.size(), root) == 0) file = file.substr(root.size() + 1);
    place = file + ":" + std::to_string(f->call_line);
    if (!platform(file)) break;
  }
  return place;
}

}  // namespace bench
