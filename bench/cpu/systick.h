// SysTick, the core's 24-bit down-counter. Its value is computed from virtual time; only
// its wraps (1 -> 0) are scheduler events, so counting costs nothing per instruction.
//
// Register map (offsets from 0xE000_E010):
//   0x0 CSR    ENABLE 0, TICKINT 1, CLKSOURCE 2 (1 = HCLK, 0 = HCLK/8), COUNTFLAG 16
//              (set at each wrap, cleared by reading CSR or writing CVR)           reset 0
//   0x4 RVR    RELOAD 23:0, loaded on the tick after the counter reaches 0          reset 0
//   0x8 CVR    CURRENT 23:0, any write clears it and COUNTFLAG                       reset 0
//   0xC CALIB  NOREF 31 = 0, SKEW 30 = 1, TENMS 23:0 = 9999 (value of the sibling L4 parts), RO
//
// Stability (reads that a skipped idle loop may make): RVR and CALIB; CSR once COUNTFLAG
// is clear and no wrap is due (a read would clear or set it); never CVR, which follows
// time between wraps.
//
// The counter runs on the processor clock: it stops while HCLK is 0 (Stop modes) and
// carries on from the same value and phase when the clock returns.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sim/clocks.h"
#include "sim/scheduler.h"

namespace bench {

class SysTick {
 public:
  SysTick(Scheduler& scheduler, Clocks& clocks);
  ~SysTick();
  SysTick(const SysTick&) = delete;
  SysTick& operator=(const SysTick&) = delete;

  void reset();
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, std::uint32_t value, unsigned size);
  bool stable(std::uint32_t offset, unsigned size) const;
  // Why the register at `offset` can no longer change (CSR of a counter that is off); empty
  // where it may.
  std::string unchanging(std::uint32_t offset) const;
  // CSR as a read now would return it, without clearing COUNTFLAG (a debugger's look).
  std::uint32_t peek_csr() const;
  // The owner calls this after any change of HCLK (Clocks::subscribe).
  void clock_changed();

  std::uint32_t value() const;  // CVR now
  bool running() const { return enabled_ && hz_ != 0; }
  bool interrupt_enabled() const { return enabled_ && tickint_; }  // a wrap pends SysTick

  // A wrap with TICKINT set: pend the SysTick exception.
  std::function<void()> on_interrupt;
  // A write the counter truncates or ignores in part (a reload above 24 bits, reserved
  // CSR bits), once per kind of misuse and per run.
  std::function<void(const std::string&)> on_misuse;

  static constexpr std::uint32_t kCalib = 0x4000'270F;

 private:
  unsigned divider() const { return clksource_ ? 1 : 8; }
  std::uint64_t ticks_since_anchor() const;
  std::uint32_t value_after(std::uint64_t ticks) const;
  std::uint64_t wrap_tick(std::uint64_t k) const { return anchor_value_ + k * (std::uint64_t{reload_} + 1); }
  std::uint64_t first_wrap_index() const { return anchor_value_ > 0 ? 0 : 1; }
  bool wrap_due() const;  // a wrap passed by now that catch_up() has not seen
  void catch_up();        // wraps passed by now: COUNTFLAG, interrupt
  void reanchor();  // counting continues from now, at the current value and phase
  void schedule();

  Scheduler& scheduler_;
  Clocks& clocks_;
  bool enabled_ = false, tickint_ = false, clksource_ = false, countflag_ = false;
  std::uint32_t reload_ = 0;
  std::uint64_t hz_ = 0;  // HCLK used since the anchor
  Picos anchor_t_ = 0;
  std::uint32_t anchor_value_ = 0;
  std::uint64_t anchor_residual_ = 0;  // HCLK cycles already counted towards the next /8 tick
  std::uint64_t next_wrap_ = 0;        // index k of the next wrap not yet signalled
  Scheduler::EventId event_ = 0;
  bool reload_reported_ = false, csr_reported_ = false;  // on_misuse already told
};

}  // namespace bench
