// Power control (PWR) of the STM32L476, at 0x4000_7000 on APB1 (clock PWREN).
//
// Register map (offset, field, bits, reset value, meaning). Registers not listed (the
// pull-up/pull-down registers from 0x20) are not modelled: an access is reported as
// unmodelled and reads 0.
//
// 0x00 CR1   reset 0x0000_0200 (VOS = range 1; value from one secondary source, the
//            reference manual text was not seen)
//      LPMS    2:0    low-power mode on deep sleep: 000 Stop 0, 001 Stop 1, 010 Stop 2,
//                     011 Standby, 1xx Shutdown
//      DBP     8      backup-domain write access (RTC, RCC_BDCR, backup registers)
//      VOS     10:9   regulator range: 01 range 1, 10 range 2 (00, 11 reserved); range 2
//                     allows SYSCLK up to 26 MHz
//      LPR     14     low-power run regulator (SYSCLK at most 2 MHz)
// 0x04 CR2   reset 0  PVDE 0, PLS 3:1, PVME1..4 7:4, IOSV 9, USV 10 (supply monitors, not modelled)
// 0x08 CR3   reset 0x0000_8000 (EIWUL set: recalled from the reference manual, no source seen
//            confirms it; the Shutdown arming's test clears it so the firmware's write shows)
//      EWUP1..5 4:0 wake-up pins (not modelled), RRS 8 SRAM2 retention, APC 10 pull
//                     configuration (not modelled)
//      EIWUL   15     internal wake-up line (RTC) can end Standby and Shutdown
// 0x0C CR4   reset 0  WP1..5 4:0, VBE 8, VBRS 9 (wake-up pin polarity, battery charge; not modelled)
// 0x10 SR1   reset 0  read-only: WUF1..5 4:0 and SBF 8 (never set here: no wake-up pins, no
//                     Standby), WUFI 15 internal wake-up flag, set by an internal wake-up event
//                     with EIWUL and cleared when the source's own flag is cleared
// 0x14 SR2   reset 0  read-only: REGLPS 8 (not modelled, reads 0), REGLPF 9 low-power run
//                     regulator in use, VOSF 10 regulator range changing (20 us after a VOS
//                     change), PVDO 11, PVMO1..4 15:12 (not modelled)
// 0x18 SCR   write-1-to-clear, reads 0: CWUF1..5 4:0 clear WUF1..5, CSBF 8 clears SBF
//
// Stability (reads that a skipped idle loop may make): CR1 to SCR. Reads change nothing;
// VOSF and the flags move only with writes and scheduled events.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/clocks.h"
#include "sim/peripheral.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

// The clock limits of the regulator ranges and the flash wait-state table are given for
// nominal clocks. A configured clock may run above a limit by up to this much (a board's
// untrimmed MSI is off by up to 0.6 %) before the bench calls it an error.
constexpr std::uint64_t kClockLimitMarginPpm = 10'000;

inline bool above_limit(std::uint64_t hz, std::uint64_t limit_hz) {
  return hz > limit_hz + limit_hz * kClockLimitMarginPpm / 1'000'000;
}

class Pwr : public Peripheral {
 public:
  // Watches `clocks` (SYSCLK against the range-2 limit); `clocks` must outlive the model.
  Pwr(Scheduler& scheduler, Reporter& reporter, Clocks& clocks);
  ~Pwr() override;
  Pwr(const Pwr&) = delete;
  Pwr& operator=(const Pwr&) = delete;

  const char* name() const override { return "PWR"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  bool stable(std::uint32_t offset, unsigned size) const override;
  std::string unchanging(std::uint32_t offset) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;  // every register to its reset value

  int lpms() const;        // CR1.LPMS, 0..7
  int vos_range() const;   // 1 or 2: the range the regulator has reached
  bool backup_access() const;
  bool internal_wakeup_enabled() const;
  bool low_power_run() const;  // REGLPF

  // From the board: the RTC wake-up fired (sets WUFI when EIWUL is set), and the RTC's
  // wake-up flag was cleared (WUFI falls).
  void internal_wakeup_event();
  void internal_wakeup_cleared();

  // Called when the range reached changes (VOSF falls after a VOS change).
  std::function<void()> on_range_change;

 private:
  std::uint32_t read_reg(std::uint32_t offset) const;
  void write_reg(std::uint32_t offset, std::uint32_t value);
  void write_cr1(std::uint32_t value);
  void write_unmodelled_fields(const char* reg, std::uint32_t& stored, std::uint32_t value,
                               std::uint32_t writable, std::uint32_t modelled);
  void check_clock_limit();
  void update();

  Scheduler& sched_;
  Reporter& reporter_;
  Clocks& clocks_;

  std::uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, cr4_ = 0, sr1_ = 0, sr2_ = 0;
  int range_reached_ = 1;
  int last_range_ = 1;
  bool over_limit_reported_ = false;
  Scheduler::EventId vos_timer_ = 0;
};

}  // namespace bench
