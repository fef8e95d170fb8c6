/*
 * Models the SYSCFG registers, where the choice of GPIO port for each EXTI line is what acts on
 * the rest of the bench. Writes to EXTICR1 to EXTICR4 and reset() both go through set_exticr(),
 * which calls `on_exti_source_change` for each line whose port differs. MEMRMP and CFGR1 are
 * stored and read back, while writes to SCSR up to SKR are only reported.
 */
#include "mcu/syscfg.h"
#include "sim/hex.h"

#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

constexpr std::uint32_t kMEMRMP = 0x00, kCFGR1 = 0x04, kEXTICR1 = 0x08, kEXTICR4 = 0x14, kSCSR = 0x18,
                        kSKR = 0x24;
constexpr std::uint32_t kCfgr1Reset = 0x7C00'0001;
constexpr std::uint32_t kMemrmpMask = 0x0000'0107, kCfgr1Mask = 0xFC7F'0101;
constexpr std::uint32_t kFwdis = 1u << 0, kFpuIe = 0xFC00'0000;
constexpr std::uint32_t kExticrMask = 0x0000'7777;  // bit 3 of each field reserved

std::string reg_name(std::uint32_t reg) {
  // Indexed by offset / 4, so the order must follow the register map: 0x24 / 4 = 9 is the last
  // entry.
  static const char* const names[] = {"MEMRMP",  "CFGR1", "EXTICR1", "EXTICR2", "EXTICR3",
                                      "EXTICR4", "SCSR",  "CFGR2",   "SWPR",    "SKR"};
  if (reg <= kSKR) return std::string("SYSCFG_") + names[reg / 4];
  return "SYSCFG+" + hex(reg);
}

}  // namespace

Syscfg::Syscfg(Scheduler&, Reporter& reporter) : reporter_(reporter) { reset(); }

void Syscfg::reset() {
  memrmp_ = 0;
  cfgr1_ = kCfgr1Reset;
  set_exticr({0, 0, 0, 0});
}

int Syscfg::exti_port(int line) const {
  if (line < 0 || line > 15) throw std::out_of_range("EXTI line " + std::to_string(line) + " has no GPIO source");
  return (exticr_[line / 4] >> (4 * (line % 4))) & 0xF;
}

std::uint32_t Syscfg::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  // Stays 0 for SCSR up to SKR, which match no branch and are read without a report.
  std::uint32_t value = 0;
  if (reg == kMEMRMP)
    value = memrmp_;
  else if (reg == kCFGR1)
    value = cfgr1_;
  else if (reg >= kEXTICR1 && reg <= kEXTICR4)
    value = exticr_[(reg - kEXTICR1) / 4];
  else if (reg > kSKR)
    reporter_.guest_error("syscfg.reserved-address", reg_name(reg) + " read: reserved address; reads 0");
  return narrow_read(value, offset, size);
}

bool Syscfg::stable(std::uint32_t offset, unsigned) const {
  return (offset & ~3u) <= kSKR;
}

void Syscfg::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  const std::string what = reg_name(reg) + " = " + hex(value);
  if (size != 4) {
    reporter_.guest_error("syscfg.access-width", what + ": " + std::to_string(size) + "-byte write; SYSCFG takes 32-bit writes only: ignored");
    return;
  }
  auto reserved = [&](std::uint32_t mask) {
    if (value & ~mask) reporter_.guest_error("syscfg.reserved-bits", what + " sets reserved bits " + hex(value & ~mask) + "; they are dropped");
    return value & mask;
  };
  if (reg == kMEMRMP) {
    const std::uint32_t v = reserved(kMemrmpMask);
    if (v != memrmp_) reporter_.unmodelled(what + ": memory remapping and flash bank swap are not modelled");
    memrmp_ = v;
  } else if (reg == kCFGR1) {
    std::uint32_t v = reserved(kCfgr1Mask);
    // Writing 1 while the bit is already 0 leaves it 0, so firmware cannot set it again.
    v &= ~kFwdis | (cfgr1_ & kFwdis);  // FWDIS: writing 0 clears, 1 keeps
    // The FPU interrupt enables are left out of the comparison, so changing them alone is stored
    // without a report.
    if ((v ^ cfgr1_) & ~kFpuIe)
      reporter_.unmodelled(what + ": firewall, I/O booster and I2C fast-mode-plus drive are not modelled");
    cfgr1_ = v;
  } else if (reg >= kEXTICR1 && reg <= kEXTICR4) {
    // Edits a copy, because set_exticr() needs the old selection in exticr_ to find the changed
    // lines.
    auto next = exticr_;
    next[(reg - kEXTICR1) / 4] = reserved(kExticrMask);
    set_exticr(next);
  } else if (reg >= kSCSR && reg <= kSKR) {
    reporter_.unmodelled(what + ": SRAM2 erase and protection, lock-up connections are not modelled");
  } else {
    reporter_.guest_error("syscfg.reserved-address", what + ": reserved address; ignored");
  }
}

void Syscfg::set_exticr(std::array<std::uint32_t, 4> value) {
  const auto old = exticr_;
  // Stored before the callbacks run, so one that calls exti_port() sees the new selection for all
  // lines.
  exticr_ = value;
  for (int line = 0; line < 16; ++line) {
    const int shift = 4 * (line % 4);
    const int before = (old[line / 4] >> shift) & 0xF, after = (value[line / 4] >> shift) & 0xF;
    if (before != after && on_exti_source_change) on_exti_source_change(line, after);
  }
}

}  // namespace bench
