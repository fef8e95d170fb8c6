// Real-time clock of the STM32L476: key lock, initialisation mode, prescalers, the
// wake-up timer and the 32 backup registers. It lives in the backup domain: a system
// reset leaves it running, only a backup-domain reset puts it back to its reset state.
//
// Register map (offset, name, field bits, value after a backup-domain reset, meaning):
//   0x00 TR      SU 3:0, ST 6:4, MNU 11:8, MNT 14:12, HU 19:16, HT 21:20, PM 22   0x00000000
//                time in BCD; written only in initialisation mode
//   0x04 DR      DU 3:0, DT 5:4, MU 11:8, MT 12, WDU 15:13, YU 19:16, YT 23:20    0x00002101
//                date in BCD (Monday 2000-01-01)
//   0x08 CR      WUCKSEL 2:0  wake-up clock: 000 RTCCLK/16, 001 /8, 010 /4, 011 /2,  0
//                             10x ck_spre, 11x ck_spre with 2^16 added to the count
//                TSEDGE 3, REFCKON 4, BYPSHAD 5, FMT 6, ALRAE 8, ALRBE 9
//                WUTE 10      wake-up timer enable
//                TSE 11, ALRAIE 12, ALRBIE 13
//                WUTIE 14     wake-up interrupt enable
//                TSIE 15, ADD1H 16 (w), SUB1H 17 (w), BKP 18, COSEL 19, POL 20,
//                OSEL 22:21, COE 23, ITSE 24
//   0x0C ISR     ALRAWF 0, ALRBWF 1 (r)  alarm values may be written                0x00000007
//                WUTWF 2 (r)  WUTR and WUCKSEL may be written: set 2 RTCCLK periods
//                             after WUTE is cleared, cleared when WUTE is set
//                SHPF 3 (r), INITS 4 (r, calendar year is not 0)
//                RSF 5 (rc_w0) shadow registers synchronised; set again 2 RTCCLK
//                             periods after a clear, cleared in initialisation mode
//                INITF 6 (r)  initialisation mode entered, 2 RTCCLK periods after INIT
//                INIT 7       request initialisation mode (prescalers and calendar stop)
//                ALRAF 8, ALRBF 9, WUTF 10, TSF 11, TSOVF 12, TAMP1F 13, TAMP2F 14,
//                TAMP3F 15, ITSF 17: flags, rc_w0 (write 0 clears, 1 keeps); RECALPF 16 (r)
//   0x10 PRER    PREDIV_S 14:0, PREDIV_A 22:16; written only in initialisation mode   0x007F00FF
//   0x14 WUTR    WUT 15:0; written only while WUTWF is 1                           0x0000FFFF
//   0x1C ALRMAR, 0x20 ALRMBR, 0x28 SSR, 0x2C SHIFTR, 0x30 TSTR, 0x34 TSDR, 0x38 TSSSR,
//   0x3C CALR, 0x40 TAMPCR, 0x44 ALRMASSR, 0x48 ALRMBSSR, 0x4C OR                  0
//                alarms, sub-seconds, time stamps, calibration, tamper: not modelled
//                (read 0; a write is reported)
//   0x24 WPR     KEY 7:0 (w): 0xCA then 0x53 unlocks, any other write locks; reads 0
//   0x50 + 4n    BKPnR, n = 0..31: backup registers                                0
//
// Write rules. Every write needs backup-domain write access (PWR_CR1.DBP, wired in as
// `backup_access`); without it the write is ignored and reported. The key lock covers
// every register but the ISR flags 13:8 and the backup registers. A system reset does
// not re-arm the key lock. The registers take 32-bit writes only (reference manual).
//
// Time base. RTCCLK is the 32768 Hz LSE; it runs while `Clocks::rtc_clock_running()`.
// The model counts RTCCLK periods only while it runs, so every delay below pauses while
// the clock is stopped and resumes with it. Delays that the hardware needs to cross into
// the RTCCLK domain (INITF, RSF, WUTWF rising) take 2 RTCCLK periods, the upper end of the
// reference manual's "up to 2".
//
// Wake-up timer. With WUTE set the counter is loaded with WUT + 1 (+ 2^16 for WUCKSEL
// 11x) and counts edges of the wake-up clock; at zero WUTF is set, the counter reloads and
// goes on. One scheduler event per wake-up period, none per RTCCLK period. Edge phase:
//   - RTCCLK/16..2: edges at every 16..2 RTCCLK periods of the free-running RTCCLK;
//   - ck_spre: the prescalers restart when initialisation mode ends (INIT cleared), so
//     ck_spre edges come every (PREDIV_A+1)(PREDIV_S+1) RTCCLK periods counted from that
//     moment: at whole seconds from the end of INIT with the reset prescalers. No edge
//     comes while initialisation mode is active.
// The first period after WUTE is set ends at the (WUT+1)-th edge after the arming, so at
// 1 Hz it lasts between WUT and WUT+1 seconds, depending on where in the second the
// firmware arms the timer; every later period lasts exactly WUT+1 seconds.
//
// Calendar. TR and DR read back what they hold (the reset date, or what the firmware
// wrote in initialisation mode); the bench does not advance the calendar, and setting the
// time or date is reported as unmodelled.
//
// Stability (reads that a skipped idle loop may make): CR, ISR, PRER, WUTR, WPR and the
// backup registers (ISR's delayed flags rise in scheduled events); never TR and DR, which
// stand for the passing time, nor the registers that are not modelled.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/clocks.h"
#include "sim/peripheral.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class Rtc : public Peripheral {
 public:
  static constexpr std::uint64_t kClockHz = 32768;  // RTCCLK from the LSE
  static constexpr int kBackupRegisters = 32;

  // Clocks and the scheduler must outlive the model (it subscribes to clock changes).
  Rtc(Scheduler& scheduler, Reporter& reporter, Clocks& clocks);
  ~Rtc() override;
  Rtc(const Rtc&) = delete;
  Rtc& operator=(const Rtc&) = delete;

  const char* name() const override { return "RTC"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  bool stable(std::uint32_t offset, unsigned size) const override;
  std::string unchanging(std::uint32_t offset) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // System reset: the RTC keeps its registers, its key-lock state and its timer; only
  // INIT, INITF and RSF are cleared (leaving initialisation mode).
  void reset() override;
  // Loss of the backup supply or RCC_BDCR.BDRST: every register to its reset value,
  // backup registers 0, timer stopped, key lock armed.
  void backup_domain_reset();

  // The board's view of the backup registers (no access check, no callback).
  std::uint32_t backup(int index) const;
  void set_backup(int index, std::uint32_t value);

  bool wakeup_flag() const { return (isr_ & kWutf) != 0; }
  bool wakeup_signal() const { return signal_; }

  // PWR_CR1.DBP. Unwired means no access.
  std::function<bool()> backup_access;
  // WUTF && WUTIE: the wake-up line to EXTI line 20 and to the PWR internal wake-up.
  // Called on every change.
  std::function<void(bool)> on_wakeup_signal;
  // A firmware write that reached backup register `reg`.
  std::function<void(int reg, std::uint32_t value)> on_backup_write;

 private:
  static constexpr std::uint32_t kWutwf = 1u << 2, kRsf = 1u << 5, kInitf = 1u << 6, kInit = 1u << 7,
                                 kWutf = 1u << 10;

  enum class Key { Locked, FirstKeySeen, Unlocked };

  void write_isr(std::uint32_t value);
  void write_cr(std::uint32_t value);
  void write_wpr(std::uint32_t value);
  void enter_init_mode();
  void leave_init_mode();

  // RTCCLK bookkeeping: periods counted while the clock runs.
  std::uint64_t cycles_now() const;
  Picos time_of_cycle(std::uint64_t cycle) const;
  void on_clocks_changed();

  bool in_init_mode() const { return (isr_ & kInitf) != 0; }
  bool unlocked() const { return key_ == Key::Unlocked; }
  std::uint64_t reload() const;
  std::uint64_t wakeup_edges(std::uint64_t from, std::uint64_t to) const;
  std::optional<std::uint64_t> next_wakeup_cycle() const;
  void sync_wakeup(std::uint64_t cycle);

  void on_event();  // applies everything due by now, then update() and schedule()
  void schedule();
  void update();

  void error(const char* id, const std::string& text) { reporter_.guest_error(id, text); }

  Scheduler& sched_;
  Reporter& reporter_;
  Clocks& clocks_;

  std::uint32_t tr_ = 0, dr_ = 0, cr_ = 0, isr_ = 0, prer_ = 0, wutr_ = 0;
  std::array<std::uint32_t, kBackupRegisters> bkp_{};
  Key key_ = Key::Locked;

  bool clock_running_ = false;
  std::uint64_t cycles_at_resume_ = 0;  // periods counted up to resumed_at_ (all, while stopped)
  Picos resumed_at_ = 0;

  // Flag changes waiting for RTCCLK, as absolute RTCCLK period counts.
  std::optional<std::uint64_t> initf_due_, rsf_due_, wutwf_due_;
  std::uint64_t prescaler_origin_ = 0;  // period count at which the prescalers restarted
  std::uint64_t wut_left_ = 0;          // wake-up clock edges still to count
  std::uint64_t wut_synced_ = 0;        // period count up to which edges are counted
  Scheduler::EventId event_ = 0;

  bool signal_ = false;
};

}  // namespace bench
