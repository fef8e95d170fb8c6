// The data access a Thumb-2 load or store instruction makes, decoded from its encoding and
// the registers before it runs. Unicorn 2.0.1 reports a faulting or device access with the
// PC of the start of its translated block; this finds the instruction itself.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace bench::thumb {

struct DataAccess {
  bool write;
  std::uint32_t address;  // lowest byte touched
  std::uint32_t size;     // bytes (a multiple load or store covers its whole range)
  bool contains(std::uint32_t a) const { return a - address < size; }
};

// `hw1`, `hw2`: the instruction's halfwords (hw2 ignored for 16-bit ones); `pc`: its
// address; `reg(n)`: register n (13 = SP). Loads, stores, PUSH/POP, LDM/STM, LDRD/STRD,
// exclusives and VLDR/VSTR/VLDM/VSTM; nothing for other instructions.
std::optional<DataAccess> decode_access(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc,
                                        const std::function<std::uint32_t(unsigned)>& reg);

}  // namespace bench::thumb
