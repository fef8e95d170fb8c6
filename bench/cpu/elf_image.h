// A firmware image for the STM32L476 read from an ELF file: what a programmer would write
// into flash, the symbols, and the places where the core may go to sleep (WFI).
//
// Every fault in the file is a std::runtime_error whose message names the file and the
// fault on one line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Symbol {
  enum class Kind { Function, Object, Other };
  std::string name;
  std::uint32_t address;  // functions: the code address, Thumb bit cleared
  std::uint32_t size;
  Kind kind;
};

// Bytes to place at a physical (load) address, so the initial image of .data lands in
// flash where the start-up code copies it from.
struct Segment {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
};

class ElfImage {
 public:
  explicit ElfImage(const std::string& path);
  // An image from bytes already read; `name` stands for the file in messages.
  ElfImage(std::string name, std::vector<char> bytes);

  const std::string& path() const { return path_; }
  const std::vector<Segment>& segments() const { return segments_; }
  std::uint32_t initial_sp() const { return initial_sp_; }
  std::uint32_t reset_handler() const { return reset_handler_; }  // with its Thumb bit

  const std::vector<Symbol>& symbols() const { return symbols_; }
  const Symbol* find(const std::string& name) const;
  // "name" or "name+0x1c" for the function or object containing `addr` (Thumb bit
  // ignored); the bare address in hex when no symbol covers it.
  std::string symbol_for(std::uint32_t addr) const;

  // Addresses of every WFI instruction in the executable sections.
  const std::vector<std::uint32_t>& wfi_addresses() const { return wfi_; }
  // The Thumb code of the executable sections, [begin, end) addresses (literal pools left
  // out where mapping symbols tell them).
  struct CodeRange {
    std::uint32_t begin, end;
  };
  const std::vector<CodeRange>& code_ranges() const { return code_; }

 private:
  void parse(std::vector<char> file);

  std::string path_;
  std::vector<Segment> segments_;
  std::uint32_t initial_sp_ = 0, reset_handler_ = 0;
  std::vector<Symbol> symbols_;
  std::vector<std::size_t> by_address_;  // indices of sized functions and objects, by address
  std::vector<std::uint32_t> wfi_;
  std::vector<CodeRange> code_;
};

}  // namespace bench
