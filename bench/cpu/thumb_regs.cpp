/*
 * Classifies one instruction by the core registers it uses, as bit masks, and marks the cases
 * simple enough to follow numerically. The entry point picks `narrow` or `wide` by instruction
 * width; both try encoding groups in order, return at the first match, and build the result
 * through a few small helpers. Encodings outside the recognised groups report all sixteen
 * registers as both read and written. Condition flags are not part of the masks; only the shape
 * and `flags` speak of them.
 */
#include "cpu/thumb_regs.h"

#include "cpu/thumb.h"

namespace bench::thumb {

namespace {

constexpr std::uint16_t bit(unsigned r) { return static_cast<std::uint16_t>(1u << r); }
constexpr std::uint16_t kSp = bit(13), kLr = bit(14), kPc = bit(15);

Operands plain(std::uint16_t reads, std::uint16_t writes) {
  Operands o;
  o.reads = reads;
  o.writes = writes;
  return o;
}

Operands add_imm(unsigned rd, unsigned rn, std::uint32_t imm, bool flags) {
  Operands o = plain(bit(rn), bit(rd));
  o.shape = Operands::Shape::AddImm;
  o.rd = rd;
  o.rn = rn;
  o.imm = imm;
  o.flags = flags;
  return o;
}

Operands compare(unsigned rn, std::uint32_t imm, bool sub) {
  Operands o = plain(bit(rn), 0);
  o.shape = sub ? Operands::Shape::CompareSub : Operands::Shape::CompareAdd;
  o.rn = rn;
  o.imm = imm;
  return o;
}

// A load (`load`) or store of `regs` addressed by `addr_regs`; `base_written` for writeback.
Operands transfer(bool load, std::uint16_t regs, std::uint16_t addr_regs, bool words, std::uint16_t base_written = 0) {
  // Stored registers also count as read and loaded ones as written, so `reads` and `writes` cover
  // data and address registers together. Storing r0 at [r1] gives reads = 0x0003 and stored =
  // 0x0001.
  Operands o = plain(static_cast<std::uint16_t>(addr_regs | (load ? 0 : regs)),
                     static_cast<std::uint16_t>((load ? regs : 0) | base_written));
  (load ? o.loaded : o.stored) = regs;
  o.words = words;
  return o;
}

// Thumb-2 modified immediate: if the top two of the twelve bits are clear, imm8 is used as it is
// or repeated in a byte pattern; otherwise a 1 and the low seven bits form a byte that is rotated
// right. i = 0, imm3 = 4, imm8 = 0x7F gives imm12 = 0x47F: 0xFF rotated by 8, so 0xFF000000.
std::uint32_t expand_imm(unsigned i, unsigned imm3, unsigned imm8) {
  const unsigned imm12 = i << 11 | imm3 << 8 | imm8;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3) {
      case 0: return imm8;
      case 1: return imm8 << 16 | imm8;
      case 2: return imm8 << 24 | imm8 << 8;
      default: return imm8 * 0x01010101u;
    }
  }
  const std::uint32_t unrotated = 0x80 | (imm12 & 0x7F);
  // At least 8 because the branch above took the values below 0x400, so neither shift below
  // reaches 32, which would be undefined.
  const unsigned rot = imm12 >> 7;  // 8..31
  return unrotated >> rot | unrotated << (32 - rot);
}

Operands narrow(std::uint16_t hw) {
  const unsigned r0 = hw & 7, r3 = (hw >> 3) & 7, r8 = (hw >> 8) & 7;
  // Encoded as a left shift by 0, so it has to be caught before the shift test, which would lose
  // the copy's AddImm shape.
  if ((hw & 0xFFC0) == 0) return add_imm(r0, r3, 0, true);                             // MOVS Rd, Rm
  if ((hw & 0xE000) == 0 && (hw & 0x1800) != 0x1800) return plain(bit(r3), bit(r0));  // shifts by immediate
  if ((hw & 0xFC00) == 0x1800) return plain(static_cast<std::uint16_t>(bit(r3) | bit((hw >> 6) & 7)), bit(r0));
  if ((hw & 0xFC00) == 0x1C00) {  // ADDS/SUBS Rd, Rn, #imm3
    const std::uint32_t imm = (hw >> 6) & 7;
    return add_imm(r0, r3, (hw & 0x0200) ? 0u - imm : imm, true);
  }
  if ((hw & 0xE000) == 0x2000) {  // MOVS/CMP/ADDS/SUBS Rdn, #imm8
    const std::uint32_t imm = hw & 0xFF;
    switch ((hw >> 11) & 3) {
      case 0: return plain(0, bit(r8));
      case 1: return compare(r8, imm, true);
      case 2: return add_imm(r8, r8, imm, true);
      default: return add_imm(r8, r8, 0u - imm, true);
    }
  }
  if ((hw & 0xFC00) == 0x4000) {  // data processing on low registers
    const unsigned op = (hw >> 6) & 0xF;
    const bool no_write = op == 0x8 || op == 0xA || op == 0xB;  // TST, CMP, CMN
    return plain(static_cast<std::uint16_t>(bit(r0) | bit(r3)), no_write ? 0 : bit(r0));
  }
  if ((hw & 0xFC00) == 0x4400) {  // ADD, CMP, MOV on any register; BX, BLX
    const unsigned rdn = ((hw >> 4) & 8) | r0, rm = (hw >> 3) & 0xF;
    switch ((hw >> 8) & 3) {
      case 0: return plain(static_cast<std::uint16_t>(bit(rdn) | bit(rm)), bit(rdn));
      case 1: return plain(static_cast<std::uint16_t>(bit(rdn) | bit(rm)), 0);
      // With PC on either side the move is a jump or depends on the instruction's own address, so
      // it is not reported as a copy.
      case 2: return rdn == 15 || rm == 15 ? plain(bit(rm), bit(rdn)) : add_imm(rdn, rm, 0, false);
      default: return plain(bit(rm), static_cast<std::uint16_t>(kPc | ((hw & 0x80) ? kLr : 0)));
    }
  }
  if ((hw & 0xF800) == 0x4800) return transfer(true, bit(r8), kPc, true);  // LDR literal
  if ((hw & 0xF000) == 0x5000) {  // register offset
    const unsigned op = (hw >> 9) & 7;
    const std::uint16_t addr = static_cast<std::uint16_t>(bit(r3) | bit((hw >> 6) & 7));
    return transfer(op >= 3, bit(r0), addr, op == 0 || op == 4);
  }
  if ((hw & 0xE000) == 0x6000) return transfer(hw & 0x0800, bit(r0), bit(r3), !(hw & 0x1000));  // word, byte
  if ((hw & 0xF000) == 0x8000) return transfer(hw & 0x0800, bit(r0), bit(r3), false);            // halfword
  if ((hw & 0xF000) == 0x9000) return transfer(hw & 0x0800, bit(r8), kSp, true);                 // SP-relative
  if ((hw & 0xF000) == 0xA000) return plain((hw & 0x0800) ? kSp : kPc, bit(r8));                 // ADR, ADD SP
  if ((hw & 0xF000) == 0xB000) {
    if ((hw & 0xFF00) == 0xB000) return plain(kSp, kSp);  // ADD/SUB SP, #imm
    // The mask skips bit 11, which separates CBNZ from CBZ, and bit 9, part of the branch offset.
    // Both instructions give the same shape, so the result does not tell which one it was.
    if ((hw & 0xF500) == 0xB100) {                       // CBZ, CBNZ
      Operands o = plain(bit(r0), 0);
      o.shape = Operands::Shape::ZeroTest;
      o.rn = r0;
      return o;
    }
    if ((hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00) return plain(bit(r3), bit(r0));  // extends, REV
    if ((hw & 0xFE00) == 0xB400)
      return transfer(false, static_cast<std::uint16_t>((hw & 0xFF) | ((hw & 0x100) ? kLr : 0)), kSp, true, kSp);
    if ((hw & 0xFE00) == 0xBC00)
      return transfer(true, static_cast<std::uint16_t>((hw & 0xFF) | ((hw & 0x100) ? kPc : 0)), kSp, true, kSp);
    if ((hw & 0xFF00) == 0xBF00) return plain(0, 0);  // IT, hints
    return plain(0xFFFF, 0xFFFF);                     // CPS, BKPT: nothing a loop repeats
  }
  if ((hw & 0xF000) == 0xC000) {  // LDM, STM
    const std::uint16_t list = hw & 0xFF;
    const bool load = hw & 0x0800;
    // A 16-bit LDM whose list holds the base loads it instead of writing back; the base then
    // reaches `writes` through the list. LDM r0, {r0, r1} gives writes = 0x0003, and STM r0!, {r1}
    // gives writes = 0x0001.
    return transfer(load, list, bit(r8), true, load && (list & bit(r8)) ? 0 : bit(r8));
  }
  // A branch with its target in the encoding leaves both masks empty, PC included; BX and a POP
  // that lists PC do set the PC bit in `writes`.
  if ((hw & 0xF000) == 0xD000 || (hw & 0xF800) == 0xE000) return plain(0, 0);  // branches, SVC, UDF
  return plain(0xFFFF, 0xFFFF);
}

Operands wide(std::uint16_t hw1, std::uint16_t hw2) {
  const unsigned rn = hw1 & 0xF, rd = (hw2 >> 8) & 0xF, rm = hw2 & 0xF, rt = (hw2 >> 12) & 0xF;
  const bool s = hw1 & 0x0010;
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM (and RFE, SRS)
    const bool w = hw1 & 0x0020;
    return transfer(s, hw2, bit(rn), true, w ? bit(rn) : 0);
  }
  if ((hw1 & 0xFE40) == 0xE840) {
    // Table branches have P and W clear as well, so they must be picked out before the exclusives
    // test on the next line.
    if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) return plain(static_cast<std::uint16_t>(bit(rn) | bit(rm)), kPc);
    if ((hw1 & 0x0120) == 0) return plain(0xFFFF, 0xFFFF);  // exclusives
    const bool w = hw1 & 0x0020;
    // `rd` is the second data register here, since LDRD and STRD keep it in the same bits.
    return transfer(s, static_cast<std::uint16_t>(bit(rt) | bit(rd)), bit(rn), true, w ? bit(rn) : 0);  // LDRD, STRD
  }
  if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
    const unsigned op = (hw1 >> 5) & 0xF;
    const bool compare_only = rd == 15 && s;
    const bool plain_move = op == 2 && rn == 15 && (hw2 & 0x70F0) == 0;
    if (plain_move && !s && rd != 15 && rm != 15) return add_imm(rd, rm, 0, false);
    const std::uint16_t reads = static_cast<std::uint16_t>(bit(rm) | ((op == 2 || op == 3) && rn == 15 ? 0 : bit(rn)));
    return plain(reads, compare_only ? 0 : bit(rd));
  }
  if ((hw1 & 0xF800) == 0xF000 && !(hw2 & 0x8000)) {
    if (!(hw1 & 0x0200)) {  // modified immediate
      const unsigned op = (hw1 >> 5) & 0xF;
      const std::uint32_t imm = expand_imm((hw1 >> 10) & 1, (hw2 >> 12) & 7, hw2 & 0xFF);
      // ADD and SUB that set the flags with PC as destination are CMN and CMP: the sum is dropped,
      // so no register is written.
      if (op == 8) return rd == 15 && s ? compare(rn, imm, false) : add_imm(rd, rn, imm, s);
      if (op == 13) return rd == 15 && s ? compare(rn, imm, true) : add_imm(rd, rn, 0u - imm, s);
      if ((op == 2 || op == 3) && rn == 15) return plain(0, bit(rd));  // MOV, MVN
      return plain(bit(rn), rd == 15 && s ? 0 : bit(rd));
    }
    const unsigned op = (hw1 >> 4) & 0x1F;
    const std::uint32_t imm12 = ((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
    if (op == 0x00 && rn != 15) return add_imm(rd, rn, imm12, false);        // ADDW
    if (op == 0x0A && rn != 15) return add_imm(rd, rn, 0u - imm12, false);   // SUBW
    if (op == 0x04) return plain(0, bit(rd));                                 // MOVW
    // MOVT and BFI keep part of the old destination, so `rd` counts as read as well.
    return plain(static_cast<std::uint16_t>(bit(rn) | bit(rd)), bit(rd));    // MOVT, bit fields, saturation, ADR
  }
  if ((hw1 & 0xF800) == 0xF000) {  // branches and miscellaneous control
    const unsigned kind = hw2 & 0xD000;
    if (kind == 0xD000 || kind == 0xC000) return plain(0, kLr);  // BL, BLX
    if (kind == 0x9000) return plain(0, 0);                      // B
    if ((hw1 & 0x0380) != 0x0380) return plain(0, 0);            // conditional B
    if ((hw1 & 0xFFF0) == 0xF3E0) return plain(0, bit(rd));       // MRS
    if ((hw1 & 0xFFE0) == 0xF380) return plain(bit(rn), 0);       // MSR
    return plain(0, 0);                                          // hints, barriers
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
    const unsigned size = (hw1 >> 5) & 3;
    if (size == 3) return plain(0xFFFF, 0xFFFF);
    const bool word = size == 2 && !(hw1 & 0x0100);
    if (rn == 15) return s ? transfer(true, rt == 15 ? 0 : bit(rt), kPc, word) : plain(0xFFFF, 0xFFFF);
    std::uint16_t addr = bit(rn), writeback = 0;
    if (!(hw1 & 0x0080)) {
      if (hw2 & 0x0800) {
        if (hw2 & 0x0100) writeback = bit(rn);  // pre- or post-indexed with writeback
      } else if ((hw2 & 0x0FC0) == 0) {
        addr = static_cast<std::uint16_t>(addr | bit(rm));  // register offset
      } else {
        return plain(0xFFFF, 0xFFFF);
      }
    }
    // A word load into PC is a real jump and must go on to `transfer`; only the narrower sizes
    // with 15 as target are hints.
    if (s && rt == 15 && !word) return plain(addr, 0);  // preload hints
    return transfer(s, bit(rt), addr, word, writeback);
  }
  if ((hw1 & 0xFF00) == 0xFA00)  // data processing, register
    return plain(static_cast<std::uint16_t>(bit(rm) | (rn == 15 ? 0 : bit(rn))), bit(rd));
  // Bits 15 to 12 hold the accumulator of MLA but the low half of the result of UMULL. The forms
  // are not told apart, so that register counts as both read and written.
  if ((hw1 & 0xFF00) == 0xFB00)  // multiplies, divides
    return plain(static_cast<std::uint16_t>(bit(rn) | bit(rm) | bit(rt)), static_cast<std::uint16_t>(bit(rd) | bit(rt)));
  // VMOV can move core registers and VLDM can write back its base, so the whole group is taken as
  // touching everything.
  return plain(0xFFFF, 0xFFFF);  // coprocessor, floating point
}

}  // namespace

Operands decode_operands(std::uint16_t hw1, std::uint16_t hw2) {
  return starts_wide(hw1) ? wide(hw1, hw2) : narrow(hw1);
}

}  // namespace bench::thumb
