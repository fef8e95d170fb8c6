// Where in the firmware's own code an instruction is, for the notes that name the line
// that wrote a register: the instruction's source line, or, inside a platform-layer
// routine inlined into the firmware (a register write is one), the line that called it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace bench {

class LineTable;
class InlineFrames;

class FirmwarePlace {
 public:
  // `lines` is the image's line table and must outlive this; `elf_path` its file.
  FirmwarePlace(const LineTable& lines, const std::string& elf_path);
  ~FirmwarePlace();
  FirmwarePlace(const FirmwarePlace&) = delete;
  FirmwarePlace& operator=(const FirmwarePlace&) = delete;

  // "Core/Src/main.cpp:140"; the address in hex where no line covers it.
  std::string at(std::uint32_t pc);

 private:
  const LineTable& lines_;
  std::unique_ptr<InlineFrames> inlined_;  // null: the image has no readable DWARF
};

}  // namespace bench
