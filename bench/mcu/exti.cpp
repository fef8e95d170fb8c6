/*
 * Register writes and input level changes both edit 64-bit words holding one bit per line, then
 * call update(), which turns pending and unmasked lines into interrupt levels for the sink. Reads
 * and writes split those words into two banks, the second one 32 bits up. Direct lines never set a
 * pending bit; their stored level counts only when a wake-up is asked about.
 */
#include "mcu/exti.h"
#include "sim/hex.h"

#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

constexpr std::uint64_t kImrReset = 0xFF82'0000ull | (0x87ull << 32);
constexpr std::uint64_t kAllLines = (1ull << Exti::kLines) - 1;
constexpr std::uint64_t kDirect = 0xFF82'0000ull | (0x87ull << 32);  // the lines unmasked at reset
constexpr std::uint64_t kConfigurable = kAllLines & ~kDirect;

// The order is that of the registers within a bank, four bytes apart, so an offset converts
// straight to an index. The name table and the array in read() must keep the same order.
enum Reg { IMR, EMR, RTSR, FTSR, SWIER, PR };
const char* const kRegNames[] = {"IMR", "EMR", "RTSR", "FTSR", "SWIER", "PR"};

constexpr int kIrqOfLine[Exti::kLines] = {
    6,  7,  8,  9,  10, 23, 23, 23, 23, 23,  // 0..9
    40, 40, 40, 40, 40, 40, 1,  -1, 41, 2,   // 10..19
    3,  64, 64, -1, -1, -1, -1, -1, -1, -1,  // 20..29
    -1, -1, -1, -1, -1, 1,  1,  1,  1,  -1,  // 30..39
};

}  // namespace

// The initial active_out_ has every bit set, a value no real state gives, so this first update()
// computes the interrupt levels instead of returning early.
Exti::Exti(Scheduler&, Reporter& reporter, IrqSink& irq) : reporter_(reporter), irq_(irq) { reset(); }

int Exti::irq_of_line(int line) { return line >= 0 && line < kLines ? kIrqOfLine[line] : -1; }

std::uint32_t Exti::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  const unsigned bank = reg >= 0x20 ? 1 : 0;
  // Offset 0x28 gives bank 1 and index 2, RTSR2. Offset 0x18 gives index 6, past PR, and is thus
  // caught as the gap between the banks.
  const unsigned index = (reg - bank * 0x20) / 4;
  if (reg > 0x34 || index > PR) {
    report("exti.reserved-address", "EXTI: read of the reserved offset " + hex(reg) + ": reads 0");
    return 0;
  }
  const std::uint64_t regs[] = {imr_, emr_, rtsr_, ftsr_, swier_, pr_};
  const auto value = static_cast<std::uint32_t>(regs[index] >> (32 * bank)) & (bank ? 0xFFu : 0xFFFF'FFFFu);
  return narrow_read(value, offset, size);
}

// Accepts the same offsets as read() does without a report; a reserved offset is not stable, since
// reading it reports an error.
bool Exti::stable(std::uint32_t offset, unsigned) const {
  const std::uint32_t reg = offset & ~3u;
  const unsigned bank = reg >= 0x20 ? 1 : 0;
  return reg <= 0x34 && (reg - bank * 0x20) / 4 <= PR;
}

void Exti::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  const unsigned bank = reg >= 0x20 ? 1 : 0;
  const unsigned index = (reg - bank * 0x20) / 4;
  if (reg > 0x34 || index > PR) {
    report("exti.reserved-address", "EXTI: write of " + hex(value) + " to the reserved offset " + hex(reg) + ": ignored");
    return;
  }
  const std::string what = std::string("EXTI_") + kRegNames[index] + std::to_string(bank + 1) + " = " + hex(value);
  if (size != 4) {
    report("exti.access-width", what + ": " + std::to_string(size) + "-byte write; EXTI takes 32-bit writes only: ignored");
    return;
  }
  const unsigned shift = 32 * bank;
  const std::uint64_t bank_mask = (bank ? 0xFFull : 0xFFFF'FFFFull) << shift;
  // Bits that exist in this register: every line for the masks, configurable lines for
  // the trigger, software and pending registers.
  const std::uint64_t valid = (index == IMR || index == EMR) ? bank_mask : bank_mask & kConfigurable;
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined.
  const std::uint64_t v = std::uint64_t{value} << shift;
  if (v & ~valid)
    report("exti.reserved-bits", what + " sets reserved bits " + hex(static_cast<std::uint32_t>((v & ~valid) >> shift)) +
           "; they are dropped");
  const std::uint64_t bits = v & valid;

  switch (index) {
    // Only this bank's half is replaced. Masking a pending line lowers its interrupt but keeps the
    // pending bit, so unmasking it raises the interrupt again.
    case IMR: imr_ = (imr_ & ~bank_mask) | bits; break;
    case EMR:
      if (bits & ~emr_) reporter_.unmodelled(what + ": event mode (wake-up events without interrupt) is not modelled");
      emr_ = (emr_ & ~bank_mask) | bits;
      break;
    case RTSR: rtsr_ = (rtsr_ & ~bank_mask) | bits; break;
    case FTSR: ftsr_ = (ftsr_ & ~bank_mask) | bits; break;
    case SWIER: {
      // Writing 1 again to a bit still set does nothing; clearing it through PR arms it anew. On a
      // masked line the SWIER bit is set but nothing becomes pending, and unmasking later does not
      // make up for it.
      const std::uint64_t rising = bits & ~swier_;  // only a 0 -> 1 write triggers
      swier_ |= bits;
      pr_ |= rising & imr_;
      break;
    }
    case PR:
      pr_ &= ~bits;
      swier_ &= ~bits;
      break;
  }
  update();
}

void Exti::reset() {
  imr_ = kImrReset;
  emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
  // Lowers any interrupt line that was high, since nothing is pending any more.
  update();
}

void Exti::set_line(int line, bool level) {
  if (line < 0 || line >= kLines) throw std::out_of_range("EXTI line " + std::to_string(line));
  const std::uint64_t bit = 1ull << line;
  const bool was = (levels_ & bit) != 0;
  // The level is stored before any early return, because wakeup_pending() reads it for direct
  // lines and the next call needs it to recognise an edge.
  levels_ = level ? levels_ | bit : levels_ & ~bit;
  if (!(bit & kConfigurable) || level == was) {
    update();
    return;
  }
  const bool triggered = level ? (rtsr_ & bit) : (ftsr_ & bit);
  if (triggered) pr_ |= bit & imr_;
  update();
}

bool Exti::pending(int line) const { return line >= 0 && line < kLines && (pr_ >> line) & 1; }

// For direct lines the level itself counts, so the request lasts until the line falls or is
// masked.
bool Exti::wakeup_pending() const { return ((pr_ & imr_) | (levels_ & kDirect & imr_)) != 0; }

void Exti::update() {
  const std::uint64_t active = pr_ & imr_;
  if (active == active_out_) return;  // the IRQ lines follow these lines only
  active_out_ = active;
  // Rebuilt from zero because lines share interrupts: with 5 and 7 both pending, clearing 5 leaves
  // interrupt 23 high through 7.
  std::array<bool, kIrqCount> level{};
  for (int line = 0; line < kLines; ++line)
    if ((active >> line) & 1 && kIrqOfLine[line] >= 0) level[kIrqOfLine[line]] = true;
  for (int irq = 0; irq < kIrqCount; ++irq) {
    // The sink hears of changes only; irq_out_ remembers the last level sent to it.
    if (level[irq] == irq_out_[irq]) continue;
    irq_out_[irq] = level[irq];
    irq_.set_irq_level(irq, level[irq]);
  }
}

}  // namespace bench
