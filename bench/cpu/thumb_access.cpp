/*
 * Turns one load or store encoding into the byte range it touches and its direction. The first
 * halfword selects the 16-bit or the 32-bit patterns, each a run of mask tests where the first
 * match returns. Register values come through the callback, nothing is kept between calls, and an
 * encoding that matches no test gives an empty result.
 */
#include "cpu/thumb_access.h"

#include <bit>

#include "cpu/thumb.h"

namespace bench::thumb {

namespace {
// The PC reads as the instruction's address plus 4, and literal loads round that down to a word:
// at 0x102 the base is 0x104, not 0x106.
std::uint32_t literal_base(std::uint32_t pc) { return (pc + 4) & ~3u; }
}  // namespace

std::optional<DataAccess> decode_access(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc,
                                        const std::function<std::uint32_t(unsigned)>& reg) {
  if (!starts_wide(hw1)) {
    const unsigned rn = (hw1 >> 3) & 7, rm = (hw1 >> 6) & 7, imm5 = (hw1 >> 6) & 0x1F;
    const bool load = hw1 & 0x0800;
    if ((hw1 & 0xF800) == 0x4800) return DataAccess{false, literal_base(pc) + (hw1 & 0xFFu) * 4, 4};  // LDR literal
    if ((hw1 & 0xF000) == 0x5000) {  // register offset
      // Indexed by opcode: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH. Bit 11 can't give the
      // direction here, because LDRSB (3) is a load with that bit clear.
      static constexpr std::uint32_t size[] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned op = (hw1 >> 9) & 7;
      return DataAccess{op < 3, reg(rn) + reg(rm), size[op]};
    }
    if ((hw1 & 0xE000) == 0x6000) {  // STR/LDR, STRB/LDRB immediate
      const bool byte = hw1 & 0x1000;
      return DataAccess{!load, reg(rn) + (byte ? imm5 : imm5 * 4), byte ? 1u : 4u};
    }
    if ((hw1 & 0xF000) == 0x8000) return DataAccess{!load, reg(rn) + imm5 * 2, 2};      // STRH/LDRH
    if ((hw1 & 0xF000) == 0x9000) return DataAccess{!load, reg(13) + (hw1 & 0xFFu) * 4, 4};  // SP-relative
    const unsigned count = std::popcount(static_cast<unsigned>(hw1 & 0xFF));
    if ((hw1 & 0xFE00) == 0xB400) {  // PUSH
      const unsigned n = count + ((hw1 >> 8) & 1);
      return DataAccess{true, reg(13) - 4 * n, 4 * n};
    }
    if ((hw1 & 0xFE00) == 0xBC00) return DataAccess{false, reg(13), 4 * (count + ((hw1 >> 8) & 1))};  // POP
    if ((hw1 & 0xF000) == 0xC000) return DataAccess{!load, reg((hw1 >> 8) & 7), 4 * count};              // STM/LDM
    return std::nullopt;
  }

  const unsigned rn = hw1 & 0xF;
  const bool load = hw1 & 0x0010;
  // Runs for each wide instruction, before it is known to be an access, so `reg` must accept any
  // number from 0 to 14.
  const std::uint32_t base = rn == 15 ? literal_base(pc) : reg(rn);
  if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
    const std::uint32_t size = 1u << ((hw1 >> 5) & 3);
    if (size > 4) return std::nullopt;
    if (load && size == 1 && (hw2 >> 12) == 0xF) return std::nullopt;  // PLD/PLI hints
    // Has to come before the bit 7 test below: with PC as base that bit is the sign of the 12-bit
    // offset, not the choice between offset forms.
    if (rn == 15) {
      const std::uint32_t imm = hw2 & 0xFFF;
      return DataAccess{false, (hw1 & 0x80) ? base + imm : base - imm, size};
    }
    if (hw1 & 0x80) return DataAccess{!load, base + (hw2 & 0xFFFu), size};
    if (hw2 & 0x0800) {  // 1PUW imm8
      const std::uint32_t imm = hw2 & 0xFF;
      const bool index = hw2 & 0x400, add = hw2 & 0x200;
      return DataAccess{!load, index ? (add ? base + imm : base - imm) : base, size};
    }
    return DataAccess{!load, base + (reg(hw2 & 0xF) << ((hw2 >> 4) & 3)), size};
  }
  if ((hw1 & 0xFE40) == 0xE840) {  // LDRD/STRD, exclusives, table branches
    const bool index = hw1 & 0x100, add = hw1 & 0x80, wback = hw1 & 0x20;
    // LDRD and STRD have at least one of these bits set; with both clear the space belongs to the
    // exclusives and table branches below.
    if (index || wback) {
      const std::uint32_t imm = (hw2 & 0xFFu) * 4;
      return DataAccess{!load, index ? (add ? base + imm : base - imm) : base, 8};
    }
    if ((hw1 & 0xFFF0) == 0xE850) return DataAccess{false, base + (hw2 & 0xFFu) * 4, 4};  // LDREX
    if ((hw1 & 0xFFF0) == 0xE840) return DataAccess{true, base + (hw2 & 0xFFu) * 4, 4};  // STREX
    if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {                        // TBB/TBH
      const bool half = hw2 & 0x10;
      return DataAccess{false, base + (half ? reg(hw2 & 0xF) * 2 : reg(hw2 & 0xF)), half ? 2u : 1u};
    }
    return std::nullopt;
  }
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM/STM
    const unsigned mode = (hw1 >> 7) & 3, n = std::popcount(static_cast<unsigned>(hw2));
    // Mode 1 goes up from the base, mode 2 ends just under it: three registers at 0x2000 cover
    // 0x1FF4 to 0x1FFF.
    if (mode == 1) return DataAccess{!load, base, 4 * n};
    if (mode == 2) return DataAccess{!load, base - 4 * n, 4 * n};
    return std::nullopt;
  }
  // VLDR/VSTR first: they share the VLDM/VSTM space (P = 1, W = 0).
  if ((hw1 & 0xFF20) == 0xED00 && (hw2 & 0x0E00) == 0x0A00) {  // VLDR/VSTR
    const std::uint32_t imm = (hw2 & 0xFFu) * 4;
    return DataAccess{!load, (hw1 & 0x80) ? base + imm : base - imm, (hw2 & 0x100) ? 8u : 4u};
  }
  if ((hw1 & 0xFE00) == 0xEC00 && (hw2 & 0x0E00) == 0x0A00) {  // VLDM/VSTM/VPUSH/VPOP
    const bool index = hw1 & 0x100, add = hw1 & 0x80;
    // The count is in words even for d registers: VPUSH {d8-d15} holds 16, so 64 bytes. A VLDR
    // with a negative offset would also pass the `index && !add` test, hence the order.
    const std::uint32_t bytes = (hw2 & 0xFFu) * 4;
    if (!index && add) return DataAccess{!load, base, bytes};
    if (index && !add) return DataAccess{!load, base - bytes, bytes};
  }
  return std::nullopt;
}

}  // namespace bench::thumb
