// The functions inlined at an instruction, read from the image's DWARF information: for an
// address inside inlined code, each inlined call from the outermost to the innermost, with
// the function inlined and the source line of its call in the code around it. Profiles
// show an inlined function as a function of its own, called from that line.
//
// An image without debug information has no inlined frames (no error).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench {

class InlineFrames {
 public:
  struct Frame {
    std::string function;   // the inlined function
    std::string call_file;  // where it was called, as the compiler named the file
    int call_line = 0;
  };

  // Throws std::runtime_error when the file cannot be opened.
  explicit InlineFrames(const std::string& elf_path);
  ~InlineFrames();
  InlineFrames(const InlineFrames&) = delete;
  InlineFrames& operator=(const InlineFrames&) = delete;

  // Outermost first; empty outside inlined code. Kept for the next call at the same address.
  const std::vector<Frame>& at(std::uint32_t addr);

 private:
  struct Dwarf;
  std::unique_ptr<Dwarf> dw_;
  std::unordered_map<std::uint32_t, std::vector<Frame>> cache_;
};

}  // namespace bench
