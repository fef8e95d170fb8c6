/*
 * Computes the counter on demand from an anchor: a time, the value at that time and the HCLK
 * cycles left over towards the next tick. Anything that alters the counting first calls
 * reanchor(), which settles the past under the old settings, and then schedule(), which places one
 * event at the next wrap. catch_up() signals passed wraps, whether reached from that event, a CSR
 * read or reanchor(), and next_wrap_ keeps a wrap from being signalled twice.
 */
#include "cpu/systick.h"

#include "sim/hex.h"
#include "sim/peripheral.h"

namespace bench {

namespace {
constexpr std::uint32_t kMask24 = 0xFF'FFFF;

// Earliest time (relative) at which `cycles` whole cycles of `hz` have elapsed.
Picos cycles_to_picos_ceil(std::uint64_t cycles, std::uint64_t hz) {
  // A full 24-bit period at HCLK/8 is about 1.3e8 cycles, and times 1e12 that overflows 64 bits.
  // Rounding up keeps the event from firing before its wrap is due: one cycle at 48 MHz becomes
  // 20834 ps.
  const unsigned __int128 p = static_cast<unsigned __int128>(cycles) * kSec;
  return static_cast<Picos>((p + hz - 1) / hz);
}
}  // namespace

SysTick::SysTick(Scheduler& scheduler, Clocks& clocks) : scheduler_(scheduler), clocks_(clocks) { reset(); }

// The scheduled callback captures this, so it must not outlive the object.
SysTick::~SysTick() { scheduler_.cancel(event_); }

void SysTick::reset() {
  scheduler_.cancel_and_clear(event_);
  enabled_ = tickint_ = clksource_ = countflag_ = false;
  reload_ = 0;
  anchor_value_ = 0;
  anchor_residual_ = 0;
  anchor_t_ = scheduler_.now();
  hz_ = clocks_.hclk_hz();
  next_wrap_ = 1;
}

std::uint64_t SysTick::ticks_since_anchor() const {
  if (!running()) return 0;
  return (picos_to_cycles(scheduler_.now() - anchor_t_, hz_) + anchor_residual_) / divider();
}

// With anchor value 2 and reload 4, tick 2 gives 0, tick 3 gives 4 and tick 7 gives 0 again. With
// reload 0 the counter stays at 0 once it gets there.
std::uint32_t SysTick::value_after(std::uint64_t ticks) const {
  if (ticks <= anchor_value_) return anchor_value_ - static_cast<std::uint32_t>(ticks);
  if (reload_ == 0) return 0;
  const std::uint64_t after = ticks - anchor_value_;  // >= 1: the first tick after 0 reloads
  return reload_ - static_cast<std::uint32_t>((after - 1) % (std::uint64_t{reload_} + 1));
}

std::uint32_t SysTick::value() const { return value_after(ticks_since_anchor()); }

bool SysTick::wrap_due() const {
  // With reload 0 only wrap 0, the countdown from a nonzero anchor value, can happen.
  if (!running() || (next_wrap_ > 0 && reload_ == 0)) return false;
  return wrap_tick(next_wrap_) <= ticks_since_anchor();
}

// Several missed wraps give one flag and one interrupt. With anchor value 2, reload 4 and 7 ticks,
// the next index is 5 / 5 + 1 = 2, due at tick 12.
void SysTick::catch_up() {
  if (!wrap_due()) return;
  const std::uint64_t ticks = ticks_since_anchor();
  // One or more wraps happened by now (several only if nobody looked for a while).
  next_wrap_ = reload_ == 0 ? 1 : (ticks - anchor_value_) / (std::uint64_t{reload_} + 1) + 1;
  countflag_ = true;
  if (tickint_ && on_interrupt) on_interrupt();
}

void SysTick::reanchor() {
  // Must come first: moving the anchor would lose wraps not yet signalled.
  catch_up();
  if (running()) {
    const Picos now = scheduler_.now();
    const std::uint64_t cycles = picos_to_cycles(now - anchor_t_, hz_);
    const std::uint64_t total = cycles + anchor_residual_;
    anchor_value_ = value_after(total / divider());
    anchor_residual_ = total % divider();
    // Advances by whole cycles rather than to now, so the started cycle is not lost through
    // repeated calls.
    anchor_t_ += cycles_to_picos(cycles, hz_);
  } else {
    anchor_t_ = scheduler_.now();
  }
  next_wrap_ = first_wrap_index();
}

void SysTick::schedule() {
  scheduler_.cancel_and_clear(event_);
  if (!running() || (next_wrap_ > 0 && reload_ == 0)) return;
  const std::uint64_t cycles = wrap_tick(next_wrap_) * divider() - anchor_residual_;
  event_ = scheduler_.at(anchor_t_ + cycles_to_picos_ceil(cycles, hz_), [this] {
    // Cleared first so schedule() does not cancel the event now running. If a read already
    // signalled this wrap, catch_up() does nothing and the next one is scheduled.
    event_ = 0;
    catch_up();
    schedule();
  });
}

void SysTick::clock_changed() {
  const std::uint64_t hz = clocks_.hclk_hz();
  if (hz == hz_) return;
  reanchor();  // at the old frequency, up to now
  // At 0 Hz schedule() only cancels the event; value and residual wait in the anchor until the
  // clock returns.
  hz_ = hz;
  anchor_t_ = scheduler_.now();
  schedule();
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size) {
  std::uint32_t reg = 0;
  switch (offset & ~3u) {
    case 0x0:
      // Includes a wrap due by now whose event has not run yet; this may also raise the interrupt.
      catch_up();
      reg = (enabled_ ? 1u : 0) | (tickint_ ? 2u : 0) | (clksource_ ? 4u : 0) | (countflag_ ? 1u << 16 : 0);
      countflag_ = false;
      break;
    case 0x4: reg = reload_; break;
    case 0x8: reg = value(); break;
    case 0xC: reg = kCalib; break;
  }
  return narrow_read(reg, offset, size);
}

std::uint32_t SysTick::peek_csr() const {
  const bool flag = countflag_ || wrap_due();
  return (enabled_ ? 1u : 0) | (tickint_ ? 2u : 0) | (clksource_ ? 4u : 0) | (flag ? 1u << 16 : 0);
}

std::string SysTick::unchanging(std::uint32_t offset) const {
  // A set COUNTFLAG is excluded because the next CSR read would clear it.
  if (offset != 0x0 || countflag_ || running()) return {};
  return std::string("SYST_CSR: COUNTFLAG stays 0 while the counter ") +
         (enabled_ ? "has no clock (HCLK stopped)" : "is off (ENABLE=0): SysTick was not started");
}

bool SysTick::stable(std::uint32_t offset, unsigned) const {
  switch (offset & ~3u) {
    case 0x0: return !countflag_ && !wrap_due();
    case 0x4:
    case 0xC: return true;
    default: return false;
  }
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  switch (offset & ~3u) {
    case 0x0: {
      // COUNTFLAG is left out, or the reserved-bit check below would report it.
      const std::uint32_t cur = (enabled_ ? 1u : 0) | (tickint_ ? 2u : 0) | (clksource_ ? 4u : 0);
      const std::uint32_t v = merge_write(cur, offset, value, size);
      if ((v & ~0x7u) && !csr_reported_ && on_misuse) {
        csr_reported_ = true;
        on_misuse("SysTick CSR written " + hex(v) + ": bits " + hex(v & ~0x7u) + " are reserved and dropped");
      }
      reanchor();
      enabled_ = v & 1;
      tickint_ = v & 2;
      clksource_ = v & 4;
      // Going from HCLK/8 to HCLK discards the partial tick, since the residual must stay below
      // the divider.
      anchor_residual_ %= divider();
      next_wrap_ = first_wrap_index();
      break;
    }
    case 0x4:
      // Elapsed ticks are settled with the old reload; the current value then counts on, and the
      // new reload applies after it reaches 0.
      reanchor();
      reload_ = merge_write(reload_, offset, value, size);
      if ((reload_ & ~kMask24) && !reload_reported_ && on_misuse) {
        reload_reported_ = true;
        on_misuse("SysTick reload " + hex(reload_) + " (" + std::to_string(reload_) +
                  ") does not fit the 24-bit RELOAD: the counter keeps " + hex(reload_ & kMask24) +
                  ", a tick of another length");
      }
      reload_ &= kMask24;
      next_wrap_ = first_wrap_index();
      break;
    case 0x8:
      reanchor();
      // Clearing is not itself a wrap: the next tick loads RELOAD, so the next wrap comes after
      // reload + 1 ticks.
      anchor_value_ = 0;
      anchor_residual_ = 0;
      countflag_ = false;
      next_wrap_ = first_wrap_index();
      break;
    default: return;  // CALIB is read-only
  }
  schedule();
}

}  // namespace bench
