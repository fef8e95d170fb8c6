// Why the board stopped making progress. The machine calls these checks where the core
// sleeps, enters a handler, comes back to its thread, or runs a loop that the idle-loop
// proof has seen repeat; each looks across the models (NVIC, EXTI, RTC, PWR, the
// scheduler) for what could still end the state, and when nothing can, says so once with
// the register facts:
//   stop.no-wakeup-source      Stop entered while no enabled source can wake the chip
//   sleep.no-wakeup-source     Sleep entered with no interrupt that can come
//   shutdown.no-wakeup-source  Shutdown (or Standby) entered with no wake-up event to come
//   irq.no-handler             an interrupt taken into the default handler's endless loop
//   irq.never-ends             a handler re-entered without the thread ever running
//   wait.never-ends            a poll of a register that no event will ever change
//   sleep.deep-sleep-not-set   Sleep entered right after a Stop or Shutdown was set up
//                              (LPMS written, the wake-up armed) with SLEEPDEEP left 0
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "trace/event_log.h"

namespace bench {

class Cpu;
class Bus;
class Exti;
class Syscfg;
class Rtc;
class Pwr;
class Rcc;
class Scheduler;
class Reporter;

class ProgressWatch {
 public:
  struct Board {
    Cpu& cpu;
    Bus& bus;
    Exti& exti;
    Syscfg& syscfg;
    Rtc& rtc;
    Pwr& pwr;
    Rcc& rcc;
    Scheduler& scheduler;
    Reporter& reporter;
  };
  explicit ProgressWatch(const Board& b) : b_(b) {}

  // True while the transceiver has an exchange under way, whose end can pull its IRQ
  // low (unset: no transceiver).
  std::function<bool()> radio_busy;
  // The firmware's source line of an instruction (unset: its address).
  std::function<std::string(std::uint32_t pc)> place_of;

  // A chip reset: every check starts afresh.
  void reset();
  // The chip has just entered `mode` (Sleep, Stop 0..2, Shutdown) on a WFI.
  void sleep_entered(ChipMode mode);
  void exception_entered(int exception, std::uint32_t handler);
  void thread_resumed() { reentries_ = 0; }
  void idle_loop(std::uint32_t head, std::uint32_t polled);
  // The core wrote the device register at `addr` (PWR_CR1, RTC_CR and PWR_CR3 are watched).
  void register_written(std::uint32_t addr);

  // Entries of one handler in a row, without the thread running, that make it an
  // interrupt that never ends.
  static constexpr unsigned kReentries = 1000;

 private:
  // What a wake-up through EXTI line `line` lacks ("" when it can wake the core), for
  // Stop (`deep`) or Sleep.
  std::string exti_line_lacks(int line) const;
  bool irq_can_preempt(int irq) const;
  std::string irq_flag(int irq) const;  // the pending flag that keeps `irq` requested
  std::string rtc_wakeup_lacks() const;
  // The low-power mode chosen since the last entry and where: "" where none was.
  void sleep_meant_deep();
  std::string place() const;  // the source line of the access the core is making
  void tell(const char* id, const std::string& key, const std::string& text);
  // A wait seen by idle_loop() is told at the next whole millisecond of board time: the
  // same instant with or without the idle-loop skip, whose proof may come a pass apart.
  void wait_seen(std::uint32_t head, std::string text);
  std::string polled_reason(std::uint32_t addr) const;

  Board b_;
  std::uint32_t stuck_at_ = 0;  // a default handler's loop the core was sent to
  int last_exception_ = 0;
  unsigned reentries_ = 0;
  std::set<std::string> told_;  // the checks said since the reset, by id and place
  std::string pending_key_, pending_text_;  // a wait never ending, to tell at the next millisecond
  std::uint64_t generation_ = 0;           // of the pending wait; a reset moves it on
  // Since the last low-power entry: where PWR_CR1 was written and where a wake-up was
  // armed (RTC_CR.WUTE or PWR_CR3.EIWUL set), "" where not; and those bits as last seen.
  std::string mode_written_at_, wakeup_armed_at_, wakeup_armed_what_;
  bool wute_ = false, eiwul_ = false;
  std::uint32_t pwr_base_ = 0, rtc_base_ = 0;  // where the board maps them
};

}  // namespace bench
