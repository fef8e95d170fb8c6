// Thumb-2 instruction encoding facts shared by the image scanner and the core's time keeping.
#pragma once
#include <cstdint>

namespace bench::thumb {

// A halfword whose top five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
constexpr bool starts_wide(std::uint16_t hw) { return (hw >> 11) >= 0x1D; }
constexpr std::uint16_t kWfi = 0xBF30;

// Number of instructions in [p, p + bytes), walking widths from p.
inline unsigned count_instructions(const std::uint8_t* p, std::uint32_t bytes) {
  unsigned n = 0;
  for (std::uint32_t i = 0; i + 1 < bytes; ++n) {
    const auto hw = static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8));
    i += starts_wide(hw) ? 4 : 2;
  }
  return n;
}

}  // namespace bench::thumb
