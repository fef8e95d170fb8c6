// The core registers a Thumb-2 instruction reads and writes, decoded from its encoding, and
// the few shapes whose result moves by a constant step when an input does (a copy, an
// add or subtract of a constant) or whose flags compare a register with a constant. For
// the proof that a loop's passes repeat: an instruction that is not recognised reads and
// writes every register.
#pragma once
#include <cstdint>

namespace bench::thumb {

struct Operands {
  enum class Shape : std::uint8_t {
    Other,
    AddImm,      // rd = rn + imm (a copy is imm 0); flags of that sum when `flags`
    CompareAdd,  // flags of rn + imm (CMN, ADDS)
    CompareSub,  // flags of rn - imm (CMP)
    ZeroTest,    // CBZ / CBNZ rn
  };
  std::uint16_t reads = 0xFFFF, writes = 0xFFFF;  // bit n: register n (13 SP, 14 LR, 15 PC)
  std::uint16_t stored = 0;                       // registers whose values a store writes
  std::uint16_t loaded = 0;                       // registers a load fills
  bool words = false;                             // each stored or loaded register is one aligned word
  Shape shape = Shape::Other;
  bool flags = false;                             // an AddImm that sets the flags (ADDS, SUBS)
  unsigned rd = 0, rn = 0;
  std::uint32_t imm = 0;                          // SUB is AddImm with the negated constant
};

// `hw2` is ignored for a 16-bit instruction.
Operands decode_operands(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace bench::thumb
