// The lab's intent: a run of the lab's firmware checked against its experiment's plan
// (board/lab_experiments.h). The image is the lab's firmware when it has the symbols
// of its experiment control (the experiment number and the latched press, the two clock
// set-ups, the MSI calibration and the two wake-up set-ups); any other image is never
// checked. The experiment is the number the firmware keeps in RTC_BKP0R, the press the
// firmware's own latch. Each is told once per chip start:
//   lab.experiment-mode   a low-power mode entered that is not the experiment's, at its
//                         action (after the press) or while it waits for the press
//   lab.experiment-clock  at the first LED flash, the experiment waits at another clock
//                         (not checked when the button was pressed before that flash)
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "trace/event_log.h"

namespace bench {

class Bus;
class Cpu;
class Pwr;
class Rcc;
class Rtc;
class Reporter;

class ExperimentWatch {
 public:
  struct Board {
    Cpu& cpu;
    Bus& bus;
    Rcc& rcc;
    Pwr& pwr;
    Rtc& rtc;
    Reporter& reporter;
  };
  explicit ExperimentWatch(const Board& b) : b_(b) {}

  // A chip start: the image is recognised afresh and every check starts afresh.
  void reset();
  // The chip has just entered `mode` (Sleep, Stop 0..2, Shutdown) on a WFI.
  void low_power_entered(ChipMode mode);
  // The user LED has just lit.
  void led_lit();
  // The user button has just gone down (held through a reset, it is down before the start).
  void button_pressed() { pressed_ = true; }
  // The core wrote the device register at `addr`: where the clock was last changed.
  void register_written(std::uint32_t addr);

  bool is_lab_firmware() const { return lab_; }
  // The firmware's source line of an instruction (unset: its address).
  std::function<std::string(std::uint32_t pc)> place_of;

 private:
  int experiment() const;  // RTC_BKP0R's low byte
  bool acting() const;     // the firmware has latched a press
  std::string place() const;
  std::string chip_clock() const;  // the clock in force, with its register facts

  Board b_;
  bool lab_ = false;
  std::uint32_t press_latch_ = 0;  // the address of the firmware's latched press
  bool mode_told_ = false, clock_checked_ = false, pressed_ = false;
  std::string clock_set_at_;  // where the last write that changed the clock was
  std::string last_clock_;    // the clock as last seen by register_written
};

}  // namespace bench
