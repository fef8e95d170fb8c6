/*
 * Stores the configuration and fault status registers and applies their write rules. Accesses are
 * decoded by word offset, with narrow ones merged into or cut out of the full register. Faults
 * enter through record_fault() and stay until software clears them by writing ones or reset()
 * runs.
 */
#include "cpu/scb.h"

#include <cstdio>

#include "sim/peripheral.h"

namespace bench {

void Scb::reset() {
  actlr_ = vtor_ = scr_ = cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = cpacr_ = fpcar_ = fpdscr_ = 0;
  // Bit 9, STKALIGN, starts set, so stack_align8() is true after reset.
  ccr_ = 0x200;
  fpccr_ = 0xC000'0000;
}

bool Scb::owns(std::uint32_t offset) {
  switch (offset & ~3u) {
    case 0x008: case 0xD00: case 0xD08: case 0xD10: case 0xD14: case 0xD28: case 0xD2C: case 0xD30:
    case 0xD34: case 0xD38: case 0xD3C: case 0xD88: case 0xF34: case 0xF38: case 0xF3C: case 0xF40: case 0xF44:
      return true;
    default: return false;
  }
}

// Status bits accumulate across faults. An address is latched only with its valid bit, so a fault
// without one leaves the earlier address in place.
void Scb::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t fault_address) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
  if (cfsr_bits & cfsr::kBfarValid) bfar_ = fault_address;
  if (cfsr_bits & cfsr::kMmarValid) mmfar_ = fault_address;
}

std::uint32_t Scb::read(std::uint32_t offset, unsigned size) {
  std::uint32_t reg = 0;
  switch (offset & ~3u) {
    case 0x008: reg = actlr_; break;
    case 0xD00: reg = kCpuid; break;
    case 0xD08: reg = vtor_; break;
    case 0xD10: reg = scr_; break;
    case 0xD14: reg = ccr_; break;
    case 0xD28: reg = cfsr_; break;
    case 0xD2C: reg = hfsr_; break;
    case 0xD30: reg = dfsr_; break;
    case 0xD34: reg = mmfar_; break;
    case 0xD38: reg = bfar_; break;
    case 0xD88: reg = cpacr_; break;
    case 0xF34: reg = fpccr_; break;
    case 0xF38: reg = fpcar_; break;
    case 0xF3C: reg = fpdscr_; break;
    case 0xF40: reg = 0x1011'0021; break;
    case 0xF44: reg = 0x1100'0011; break;
  }
  return narrow_read(reg, offset, size);
}

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // Bytes outside a narrow write keep their value, and bits outside the mask read back as zero.
  auto set = [&](std::uint32_t& reg, std::uint32_t mask) { reg = merge_write(reg, offset, value, size) & mask; };
  // Merging into 0 means bytes outside the access clear nothing. With 0x8200 stored, writing
  // 0x0200 leaves 0x8000.
  auto clear = [&](std::uint32_t& reg) { reg &= ~merge_write(0, offset, value, size); };
  switch (offset & ~3u) {
    case 0x008: set(actlr_, 0x307); break;
    // Drops the low seven bits: 0x0800'4010 is stored as 0x0800'4000.
    case 0xD08: set(vtor_, 0x3FFF'FF80); break;
    case 0xD10: set(scr_, 0x16); break;
    case 0xD14: {
      set(ccr_, 0x31B);
      // The bits are stored and read back even though they have no effect; the report follows each
      // CCR write that leaves one set.
      if (ccr_ & 0x18)
        reporter_.unmodelled("CCR UNALIGN_TRP/DIV_0_TRP set: the bench does not trap unaligned accesses or division by zero");
      break;
    }
    case 0xD28: clear(cfsr_); break;
    case 0xD2C: clear(hfsr_); break;
    case 0xD30: clear(dfsr_); break;
    case 0xD34: set(mmfar_, ~0u); break;
    case 0xD38: set(bfar_, ~0u); break;
    // Only the CP10 and CP11 fields are kept; fpu_enabled() needs all four bits set.
    case 0xD88: set(cpacr_, 0x00F0'0000); break;
    case 0xF34: {
      set(fpccr_, 0xC000'0000);
      if (!(fpccr_ & (1u << 31)))
        reporter_.unmodelled("FPCCR.ASPEN cleared: the bench always preserves the FP context of interrupted code");
      break;
    }
    case 0xF38: set(fpcar_, ~7u); break;
    case 0xF3C: set(fpdscr_, 0x07C0'0000); break;
    default: break;  // CPUID, AFSR, MVFR are read-only
  }
}

}  // namespace bench
