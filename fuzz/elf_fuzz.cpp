// Fuzz target: the ELF reader. Any bytes give an image or one std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cpu/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const bench::ElfImage image("fuzz.elf", std::vector<char>(data, data + size));
    for (const auto& s : image.symbols()) image.symbol_for(s.address + 1);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
