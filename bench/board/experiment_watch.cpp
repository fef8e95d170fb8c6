/*
 * Compares a running chip with the plan of the experiment whose number the firmware holds, and
 * reports a notice where the two differ. reset() decides whether the loaded image qualifies and
 * clears the state of the previous start; without a qualifying image the event handlers report
 * nothing. Register writes keep a record of where the clock last changed. Low-power entries are
 * compared with the mode planned for that moment, and the first LED flash with the planned waiting
 * clock, quoting that record.
 */
#include "board/experiment_watch.h"

#include "board/lab_experiments.h"
#include "cpu/cpu.h"
#include "cpu/elf_image.h"
#include "mcu/pwr.h"
#include "mcu/rcc.h"
#include "mcu/rtc.h"
#include "sim/bus.h"
#include "sim/format.h"
#include "sim/hex.h"
#include "sim/report.h"

namespace bench {

namespace {

// What marks the lab's firmware: the symbols of its experiment control.
constexpr const char* kLabSymbols[] = {"expe",
                                       "blue_mode",
                                       "SystemClock_Config_80M",
                                       "SystemClock_Config_24M",
                                       "MSICalibration_start",
                                       "RTC_wakeup_init_from_stop",
                                       "RTC_wakeup_init_from_standby_or_shutdown"};
// Must stay one of kLabSymbols: reset() dereferences its lookup on the strength of the loop over
// that list.
constexpr const char* kPressLatch = "blue_mode";

// VOS is bits 10:9, so the mask is 0x600; a PWR_CR1 of 0x400 gives 0x400 >> 9 = range 2.
constexpr std::uint32_t kPwrCr1 = 0x00, kVosShift = 9, kVosMask = 3u << kVosShift;
constexpr std::uint32_t kRcc = 0, kPwr = 1;

const char* mode_label(ChipMode m) {
  switch (m) {
    case ChipMode::Run: return "Run";
    case ChipMode::Sleep: return "Sleep";
    case ChipMode::Stop0: return "Stop 0";
    case ChipMode::Stop1: return "Stop 1";
    case ChipMode::Stop2: return "Stop 2";
    case ChipMode::Shutdown: return "Shutdown";
    default: return mode_name(m);
  }
}

}  // namespace

void ExperimentWatch::reset() {
  const ElfImage* image = b_.cpu.image();
  lab_ = image != nullptr;
  // The && stops at the first failure, so find() is not called on a null image, and one missing
  // symbol rejects the image.
  for (const char* name : kLabSymbols) lab_ = lab_ && image->find(name);
  press_latch_ = lab_ ? image->find(kPressLatch)->address : 0;
  mode_told_ = clock_checked_ = pressed_ = false;
  clock_set_at_.clear();
  // Baseline for register_written(): only a change from the clock at the start records a place.
  last_clock_ = chip_clock();
}

int ExperimentWatch::experiment() const { return static_cast<int>(b_.rtc.backup(0) & 0xFF); }

bool ExperimentWatch::acting() const {
  std::uint32_t latch = 0;
  b_.cpu.read_mem(press_latch_, &latch, sizeof latch);
  return latch != 0;
}

std::string ExperimentWatch::place() const {
  const std::uint32_t pc = b_.cpu.current_pc();
  return place_of ? place_of(pc) : hex(pc);
}

// register_written() compares this text to detect a change, so whatever is added here also counts
// as part of the clock. The frequency has three decimals, so a shift too small to alter the
// printed kHz goes unnoticed.
std::string ExperimentWatch::chip_clock() const {
  const std::uint32_t cr1 = b_.pwr.read(kPwrCr1, 4);
  return fmt("SYSCLK %.3f MHz", static_cast<double>(b_.rcc.sysclk_hz()) / 1e6) + " from the " +
         b_.rcc.sysclk_source() + " (RCC_CFGR.SWS), range " + std::to_string((cr1 & kVosMask) >> kVosShift) +
         " (PWR_CR1.VOS), " + (b_.rcc.msi_pll_mode() ? "MSI locked to the LSE (RCC_CR.MSIPLLEN=1)" : "MSI not locked to the LSE (RCC_CR.MSIPLLEN=0)");
}

void ExperimentWatch::register_written(std::uint32_t addr) {
  if (!lab_) return;
  const std::uint32_t bases[] = {b_.bus.base_of(b_.rcc), b_.bus.base_of(b_.pwr)};
  const std::uint32_t block = addr & ~0x3FFu;
  if (block != bases[kRcc] && block != bases[kPwr]) return;
  std::string clock = chip_clock();
  if (clock == last_clock_) return;
  last_clock_ = std::move(clock);
  clock_set_at_ = place();
}

void ExperimentWatch::low_power_entered(ChipMode mode) {
  if (!lab_ || mode_told_) return;
  const LabExperiment* e = lab_experiment(experiment());
  if (!e) return;
  const bool act = acting();
  // Experiment 6 wants Sleep before the press and Stop 1 after it. Experiment 2 wants Run both
  // times, so any low-power entry differs from its plan.
  const ChipMode want = act ? action_mode(e->action) : e->sleeps_while_waiting ? ChipMode::Sleep : ChipMode::Run;
  if (mode == want) return;
  // Set only on a mismatch, so entries that fit the plan leave the check armed for later ones.
  mode_told_ = true;
  const int lpms = b_.pwr.lpms();
  // Four names for LPMS 0 to 3; values from 4 up take the Shutdown branch below and never index
  // the table.
  const char* const lpms_names[] = {"Stop 0", "Stop 1", "Stop 2", "Standby"};
  const std::string facts = std::string("SCB_SCR.SLEEPDEEP=") + (b_.cpu.sleepdeep() ? "1" : "0") +
                            ", PWR_CR1.LPMS=" + std::to_string(lpms) + " (" + (lpms < 4 ? lpms_names[lpms] : "Shutdown") +
                            ")";
  const std::string plan =
      act ? std::string("acts with ") + action_name(e->action) + " at the press"
          : std::string("waits for the press ") + (e->sleeps_while_waiting ? "in Sleep" : "running, without sleeping");
  b_.reporter.notice("lab.experiment-mode", "Experiment " + std::to_string(e->number) + " " + plan + ", but the chip " +
                                                "entered " + mode_label(mode) + " here " +
                                                (act ? "after the press was latched" : "while waiting") + " (" + facts +
                                                "); the experiment (RTC_BKP0R=" + std::to_string(e->number) +
                                                ") measures " + (act ? action_name(e->action) : "the waiting") +
                                                ", not this");
}

void ExperimentWatch::led_lit() {
  if (!lab_ || clock_checked_) return;
  clock_checked_ = true;  // the first flash: the clock set-up is over
  // The flag is already set, so a flash with an unknown number or after a press uses up the check
  // for this start.
  const LabExperiment* e = lab_experiment(experiment());
  if (!e || pressed_) return;  // a press may have changed the clock already
  const std::uint32_t cr1 = b_.pwr.read(kPwrCr1, 4);
  const int vos = static_cast<int>((cr1 & kVosMask) >> kVosShift);
  if (clock_matches(e->clock, b_.rcc.sysclk_hz(), b_.rcc.sysclk_source(), vos, b_.rcc.msi_pll_mode())) return;
  b_.reporter.notice("lab.experiment-clock", "Experiment " + std::to_string(e->number) + " waits at " +
                                                 describe(e->clock) + ", but at the first LED flash the chip runs at " +
                                                 chip_clock() +
                                                 (clock_set_at_.empty() ? "" : "; the clock was last changed at " + clock_set_at_));
}

}  // namespace bench
