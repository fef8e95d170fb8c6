/*
 * Models the wake-up timer, initialisation mode, key lock and backup registers by counting RTC
 * clock cycles instead of ticking through them. Writes change register bits and record the cycle
 * at which each delayed flag falls due. schedule() then keeps one scheduler event for the earliest
 * of these or the next wake-up. When it fires, on_event() counts the timer forward, sets the flags
 * that are due, passes the interrupt level on through update() and schedules again. The cycle
 * count freezes while the RTC clock is stopped, so due cycles stay valid across a stop. The date
 * and time registers hold values but do not advance.
 */
#include "mcu/rtc.h"
#include "sim/hex.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

constexpr std::uint32_t kTR = 0x00, kDR = 0x04, kCR = 0x08, kISR = 0x0C, kPRER = 0x10, kWUTR = 0x14, kWPR = 0x24;
// kBkpEnd is exclusive: the first offset past the last backup register.
constexpr std::uint32_t kBkpFirst = 0x50, kBkpEnd = 0x50 + 4 * Rtc::kBackupRegisters;

// The DR value is Monday, 1 January of year 00 in BCD. The PRER value divides by (127 + 1) x (255
// + 1) = 32768, which gives 1 Hz from a 32768 Hz clock.
constexpr std::uint32_t kDrReset = 0x0000'2101, kIsrReset = 0x0000'0007, kPrerReset = 0x007F'00FF,
                        kWutrReset = 0x0000'FFFF;

// Writable bits.
constexpr std::uint32_t kTrMask = 0x007F'7F7F, kDrMask = 0x00FF'FF3F, kPrerMask = 0x007F'7FFF,
                        kWutrMask = 0x0000'FFFF, kCrMask = 0x01FF'FF7F;

// CR fields.
constexpr std::uint32_t kWucksel = 0x7, kWute = 1u << 10, kWutie = 1u << 14, kAlrae = 1u << 8, kAlrbe = 1u << 9,
                        kAdd1h = 1u << 16, kSub1h = 1u << 17, kOsel = 3u << 21;
// CR fields that switch on something the bench does not model: REFCKON, ALRAE, ALRBE,
// TSE, ALRAIE, ALRBIE, TSIE, OSEL, COE, ITSE. (TSEDGE, COSEL and POL only shape those.)
constexpr std::uint32_t kCrUnmodelled = (1u << 4) | kAlrae | kAlrbe | (1u << 11) | (1u << 12) | (1u << 13) |
                                        (1u << 15) | kOsel | (1u << 23) | (1u << 24);
constexpr std::uint32_t kIsrFlags = 0x0000'3F00;  // ALRAF..TAMP1F: rc_w0, not under the key lock

// Expects a word-aligned offset, e.g. 0x54 gives RTC_BKP1R. The nullptr entry keeps the gap at
// 0x18 from shifting later names; that offset falls through to the hexadecimal form.
std::string reg_name(std::uint32_t offset) {
  static const char* const names[] = {"TR",   "DR",    "CR",    "ISR",      "PRER",     "WUTR", nullptr, "ALRMAR",
                                      "ALRMBR", "WPR", "SSR",   "SHIFTR",   "TSTR",     "TSDR", "TSSSR", "CALR",
                                      "TAMPCR", "ALRMASSR", "ALRMBSSR", "OR"};
  if (offset >= kBkpFirst && offset < kBkpEnd) return "RTC_BKP" + std::to_string((offset - kBkpFirst) / 4) + "R";
  if (offset / 4 < std::size(names) && names[offset / 4]) return std::string("RTC_") + names[offset / 4];
  char buf[32];
  std::snprintf(buf, sizeof buf, "RTC+0x%03X", offset);
  return buf;
}

// Reads of these registers give 0 without a report, while writes are reported as unmodelled.
// Offset 0x18 is outside the range and so counts as reserved.
bool unmodelled_register(std::uint32_t offset) { return offset >= 0x1C && offset <= 0x4C && offset != kWPR; }

}  // namespace

Rtc::Rtc(Scheduler& scheduler, Reporter& reporter, Clocks& clocks)
    : sched_(scheduler), reporter_(reporter), clocks_(clocks) {
  // The time base must be set before backup_domain_reset(), which reads cycles_now() and schedules
  // the first RSF event.
  clock_running_ = clocks_.rtc_clock_running();
  resumed_at_ = sched_.now();
  clocks_.subscribe([this] { on_clocks_changed(); });
  backup_domain_reset();
}

// The pending event captures this, so it must not outlive the object.
Rtc::~Rtc() { sched_.cancel(event_); }

// ---------------------------------------------------------------------------------------
// Register access

std::uint32_t Rtc::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  std::uint32_t value = 0;
  if (reg >= kBkpFirst && reg < kBkpEnd) {
    value = bkp_[(reg - kBkpFirst) / 4];
  } else {
    switch (reg) {
      case kTR: value = tr_; break;
      case kDR: value = dr_; break;
      case kCR: value = cr_; break;
      case kISR: {
        value = isr_;
        // The alarm write flags are derived from the enable bits on each read and are not stored
        // in isr_.
        if (!(cr_ & kAlrae)) value |= 1u << 0;  // ALRAWF
        if (!(cr_ & kAlrbe)) value |= 1u << 1;  // ALRBWF
        if (dr_ & 0x00FF'0000) value |= 1u << 4;  // INITS: year set
        break;
      }
      case kPRER: value = prer_; break;
      case kWUTR: value = wutr_; break;
      case kWPR: value = 0; break;
      default:
        if (!unmodelled_register(reg)) error("rtc.reserved-address", "read of the reserved address " + reg_name(reg) + ": reads 0");
        break;
    }
  }
  return narrow_read(value, offset, size);
}

std::string Rtc::unchanging(std::uint32_t offset) const {
  // With its clock stopped the RTC cannot tell whether the clock will start.
  if ((offset & ~3u) != kISR || event_ || !clock_running_) return {};
  return "RTC_ISR = " + hex(isr_) +
         ": nothing is due in the RTC (no INIT, RSF, WUTWF or wake-up period under way), so its flags keep their values";
}

bool Rtc::stable(std::uint32_t offset, unsigned) const {
  // The registers accepted here change only through writes, resets and on_event(), not by the mere
  // passing of time between events.
  const std::uint32_t reg = offset & ~3u;
  if (reg >= kBkpFirst && reg < kBkpEnd) return true;
  return reg == kCR || reg == kISR || reg == kPRER || reg == kWUTR || reg == kWPR;
}

// The order of the checks sets which lock applies. Every write needs 32-bit width and backup
// access; backup registers and WPR then skip the key, ISR does its own partial key check, and the
// rest need the key before their own conditions. A rejected write returns before any state
// changes.
void Rtc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  const std::string what = reg_name(reg) + " = " + hex(value);
  if (size != 4) {
    error("rtc.access-width", reg_name(reg) + ": " + std::to_string(size) + "-byte write of " + hex(value) +
          "; the RTC takes 32-bit writes only: ignored");
    return;
  }
  if (!backup_access || !backup_access()) {
    error("rtc.no-backup-access", what + " without backup-domain write access (PWR_CR1.DBP = 0): ignored");
    return;
  }
  if (reg >= kBkpFirst && reg < kBkpEnd) {
    const int index = static_cast<int>((reg - kBkpFirst) / 4);
    bkp_[index] = value;
    if (on_backup_write) on_backup_write(index, value);
    return;
  }
  if (reg == kWPR) return write_wpr(value);
  if (reg == kISR) {
    write_isr(value);
  } else if (unmodelled_register(reg)) {
    reporter_.unmodelled(what + ": alarms, sub-seconds, time stamps, calibration and tamper are not modelled");
    return;
  } else if (reg != kTR && reg != kDR && reg != kCR && reg != kPRER && reg != kWUTR) {
    error("rtc.reserved-address", what + ": reserved address; ignored");
    return;
  } else if (!unlocked()) {
    error("rtc.write-protected", what + " while the RTC registers are write-protected (RTC_WPR): ignored");
    return;
  } else if (reg == kCR) {
    write_cr(value);
  } else if (reg == kTR || reg == kDR || reg == kPRER) {
    if (!in_init_mode()) {
      error("rtc.not-in-init", what + " outside initialisation mode (INITF = 0): ignored");
      return;
    }
    const std::uint32_t mask = reg == kTR ? kTrMask : reg == kDR ? kDrMask : kPrerMask;
    if (value & ~mask) error("rtc.reserved-bits", what + " sets reserved bits " + hex(value & ~mask) + "; they are dropped");
    if (reg == kPRER) {
      prer_ = value & mask;
    } else {
      (reg == kTR ? tr_ : dr_) = value & mask;
      reporter_.unmodelled(what + ": setting the calendar is not modelled (it holds the value, it does not run)");
    }
  } else {  // WUTR
    // WUTWF is set only while the timer is off, so the reload value cannot change under a running
    // count.
    if (!(isr_ & kWutwf)) {
      error("rtc.wakeup-timer-running", what + " while WUTWF = 0 (wake-up timer not stopped, or not yet synchronised): ignored");
      return;
    }
    if (value & ~kWutrMask) error("rtc.reserved-bits", what + " sets reserved bits " + hex(value & ~kWutrMask) + "; they are dropped");
    wutr_ = value & kWutrMask;
  }
  // Even a write that only cleared WUTF must reach this point, because update() is what lowers the
  // wake-up signal. schedule() picks up any due cycle the write added or dropped.
  update();
  schedule();
}

// Only the low byte counts. CA then 53 unlocks, but CA, 00, 53 ends locked, and so does a second
// 53 after unlocking.
void Rtc::write_wpr(std::uint32_t value) {
  const std::uint32_t k = value & 0xFF;
  if (k == 0xCA)
    key_ = Key::FirstKeySeen;
  else if (k == 0x53 && key_ == Key::FirstKeySeen)
    key_ = Key::Unlocked;
  else
    key_ = Key::Locked;
}

void Rtc::write_isr(std::uint32_t value) {
  // The flags: write 0 clears, 1 keeps; free of the key lock.
  if (!(value & kWutf)) isr_ &= ~kWutf;
  // INIT and the RSF clear are key-locked; a locked write that would change them is
  // ignored and reported, the usual "write 1 to every other bit" writes pass quietly.
  const bool init_change = ((value ^ isr_) & kInit) != 0;
  const bool rsf_clear = !(value & kRsf) && (isr_ & kRsf);
  if (!init_change && !rsf_clear) return;
  if (!unlocked()) {
    error("rtc.write-protected", "RTC_ISR = " + hex(value) + " changes INIT or clears RSF while the RTC registers are write-protected: "
          "that part is ignored");
    return;
  }
  if (rsf_clear) {
    isr_ &= ~kRsf;
    // In initialisation mode RSF stays clear, and leave_init_mode() starts the synchronisation
    // instead.
    if (!in_init_mode()) rsf_due_ = cycles_now() + 2;
  }
  if (init_change) (value & kInit) ? enter_init_mode() : leave_init_mode();
}

void Rtc::write_cr(std::uint32_t value) {
  const std::string what = "RTC_CR = " + hex(value);
  if (value & ~kCrMask) error("rtc.reserved-bits", what + " sets reserved bits " + hex(value & ~kCrMask) + "; they are dropped");
  value &= kCrMask;
  if (value & (kAdd1h | kSub1h))
    reporter_.unmodelled(what + ": the summer-time hour step (ADD1H/SUB1H) is not modelled");
  value &= ~(kAdd1h | kSub1h);  // write-only, read 0
  // Only bits going from 0 to 1 are reported, so rewriting the same CR value does not repeat the
  // message.
  if (const std::uint32_t newly = value & ~cr_ & kCrUnmodelled)
    reporter_.unmodelled(what + " switches on " + hex(newly) +
                         ": alarms, time stamp, calibration and RTC outputs are not modelled");
  // Only the WUCKSEL change is refused; the rest of the write, such as clearing WUTE, still takes
  // effect.
  if ((value ^ cr_) & kWucksel && !(isr_ & kWutwf)) {
    error("rtc.wakeup-timer-running", what + " changes WUCKSEL while WUTWF = 0 (wake-up timer not stopped, or not yet synchronised): "
                 "WUCKSEL kept");
    value = (value & ~kWucksel) | (cr_ & kWucksel);
  }

  const std::uint64_t now = cycles_now();
  const bool was_enabled = cr_ & kWute, enabled = value & kWute;
  // Must come before reload(), which reads WUCKSEL from cr_.
  cr_ = value;
  if (enabled && !was_enabled) {
    if ((cr_ & kWucksel) == 3 && wutr_ == 0)
      error("rtc.reserved-value", what + " enables the wake-up timer with WUT = 0 on RTCCLK/2 (WUCKSEL = 011): a forbidden setting");
    isr_ &= ~kWutwf;
    // Drops a rise still pending from a disable less than two cycles ago; otherwise WUTWF would be
    // set while the timer runs.
    wutwf_due_.reset();
    wut_left_ = reload();
    wut_synced_ = now;
  } else if (!enabled && was_enabled) {
    wutwf_due_ = now + 2;
  }
}

void Rtc::enter_init_mode() {
  isr_ |= kInit;
  // With the clock stopped this due cycle simply waits, and on_clocks_changed() schedules it when
  // the clock starts.
  initf_due_ = cycles_now() + 2;
  if (!clock_running_)
    reporter_.notice("rtc.clock-stopped", "RTC: INIT requested while the RTC clock is stopped; INITF rises only once it runs");
}

void Rtc::leave_init_mode() {
  const std::uint64_t now = cycles_now();
  // If INIT is withdrawn before INITF has risen, the request is cancelled and the prescalers keep
  // their phase.
  initf_due_.reset();
  if (in_init_mode()) {
    // Must run while INITF is still set, so that wakeup_edges() counts no prescaler edges for the
    // frozen time. It also moves wut_synced_ to now, which keeps it from falling behind the new
    // prescaler origin.
    sync_wakeup(now);
    prescaler_origin_ = now;  // prescalers restart: ck_spre edges count from here
    rsf_due_ = now + 2;
  }
  isr_ &= ~(kInit | kInitf);
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void Rtc::reset() {
  // A system reset ends initialisation mode and restarts the RSF synchronisation. CR, the wake-up
  // timer, the key state and the backup registers carry on.
  leave_init_mode();
  if (isr_ & kRsf) {
    isr_ &= ~kRsf;
    rsf_due_ = cycles_now() + 2;
  }
  update();
  schedule();
}

void Rtc::backup_domain_reset() {
  const std::uint64_t now = cycles_now();
  tr_ = 0;
  dr_ = kDrReset;
  cr_ = 0;
  // 7 & ~3 leaves 4, which is WUTWF: the timer is off and may be configured at once.
  isr_ = kIsrReset & ~3u;  // ALRAWF and ALRBWF are composed at read time
  prer_ = kPrerReset;
  wutr_ = kWutrReset;
  // The registers are cleared without calling on_backup_write.
  bkp_.fill(0);
  key_ = Key::Locked;
  initf_due_.reset();
  wutwf_due_.reset();
  rsf_due_ = now + 2;
  prescaler_origin_ = now;
  // Not used while WUTE is 0; enabling the timer loads the real count.
  wut_left_ = 0;
  wut_synced_ = now;
  update();
  schedule();
}

std::uint32_t Rtc::backup(int index) const {
  if (index < 0 || index >= kBackupRegisters) throw std::out_of_range("RTC backup register index");
  return bkp_[index];
}

// Bypasses the backup access check and does not call on_backup_write.
void Rtc::set_backup(int index, std::uint32_t value) {
  if (index < 0 || index >= kBackupRegisters) throw std::out_of_range("RTC backup register index");
  bkp_[index] = value;
}

// ---------------------------------------------------------------------------------------
// Time base

std::uint64_t Rtc::cycles_now() const {
  if (!clock_running_) return cycles_at_resume_;
  return cycles_at_resume_ + picos_to_cycles(sched_.now() - resumed_at_, kClockHz);
}

// First instant at which cycles_now() reaches `cycle` (the clock running).
Picos Rtc::time_of_cycle(std::uint64_t cycle) const {
  // The product with kSec needs 128 bits: in 64 bits it would overflow after about 18.4 million
  // cycles, some nine minutes at 32768 Hz. A cycle already passed maps to resumed_at_.
  const unsigned __int128 n = cycle > cycles_at_resume_ ? cycle - cycles_at_resume_ : 0;
  // Rounds up so that the event never fires before its cycle is reached. At 32768 Hz one cycle is
  // 30517578.125 ps, which becomes 30517579.
  return resumed_at_ + static_cast<Picos>((n * kSec + kClockHz - 1) / kClockHz);
}

void Rtc::on_clocks_changed() {
  const bool running = clocks_.rtc_clock_running();
  if (running == clock_running_) return;
  if (!running) {
    on_event();  // whatever falls due at this very instant still happens
    // Must be read while clock_running_ is still true, since cycles_now() otherwise returns the
    // old frozen count. The event that on_event() has just scheduled is cancelled below.
    cycles_at_resume_ = cycles_now();
    clock_running_ = false;
    sched_.cancel_and_clear(event_);
  } else {
    resumed_at_ = sched_.now();
    clock_running_ = true;
    schedule();
  }
}

// ---------------------------------------------------------------------------------------
// Wake-up timer

std::uint64_t Rtc::reload() const {
  // The timer takes WUT + 1 edges, plus 65536 for WUCKSEL 6 and 7: WUT = 0xFFFF gives 65536 or
  // 131072. The result is at least 1, so it can serve as a divisor.
  return std::uint64_t{wutr_} + 1 + ((cr_ & kWucksel) >= 6 ? 0x10000 : 0);
}

// Edges of the wake-up clock in the RTCCLK period counts (from, to].
std::uint64_t Rtc::wakeup_edges(std::uint64_t from, std::uint64_t to) const {
  const std::uint32_t sel = cr_ & kWucksel;
  if (sel < 4) {
    // WUCKSEL 0..3 divide by 16, 8, 4, 2. Edges lie at multiples of the divider in the absolute
    // count, so splitting an interval loses none: from 30 to 50 with /16 gives 3 - 1 = 2, the
    // edges at 32 and 48.
    const std::uint64_t div = 16u >> sel;
    return to / div - from / div;
  }
  if (in_init_mode()) return 0;  // the prescalers are stopped
  const std::uint64_t period = std::uint64_t{(prer_ >> 16) + 1} * ((prer_ & 0x7FFF) + 1);
  return (to - prescaler_origin_) / period - (from - prescaler_origin_) / period;
}

// The inverse of wakeup_edges(): the cycle of the edge that uses up wut_left_. Last synchronised
// at 30 with 2 edges left and /16, it gives (1 + 2) x 16 = 48. There is none while the timer is
// off, or in initialisation mode when it runs from the prescalers.
std::optional<std::uint64_t> Rtc::next_wakeup_cycle() const {
  if (!(cr_ & kWute)) return std::nullopt;
  const std::uint32_t sel = cr_ & kWucksel;
  if (sel < 4) {
    const std::uint64_t div = 16u >> sel;
    return (wut_synced_ / div + wut_left_) * div;
  }
  if (in_init_mode()) return std::nullopt;
  const std::uint64_t period = std::uint64_t{(prer_ >> 16) + 1} * ((prer_ & 0x7FFF) + 1);
  return prescaler_origin_ + ((wut_synced_ - prescaler_origin_) / period + wut_left_) * period;
}

// Counts the wake-up clock edges up to `cycle`; sets WUTF and reloads at zero.
void Rtc::sync_wakeup(std::uint64_t cycle) {
  if (cr_ & kWute) {
    std::uint64_t edges = wakeup_edges(wut_synced_, cycle);
    if (edges < wut_left_) {
      wut_left_ -= edges;
    } else {
      // Several periods may have passed; WUTF is set once and the remainder gives the position in
      // the current one. With a reload of 5, 2 edges left and 9 counted, 7 remain, 7 % 5 = 2, so 3
      // are left.
      edges -= wut_left_;
      isr_ |= kWutf;
      wut_left_ = reload() - edges % reload();
    }
  }
  wut_synced_ = cycle;
}

void Rtc::on_event() {
  const std::uint64_t now = cycles_now();
  // Comes before INITF is set, so that prescaler edges up to this cycle are still counted.
  sync_wakeup(now);
  // INITF is handled before RSF because it cancels a synchronisation due at the same cycle.
  if (initf_due_ && *initf_due_ <= now) {
    initf_due_.reset();
    isr_ |= kInitf;
    isr_ &= ~kRsf;  // no shadow synchronisation in initialisation mode
    rsf_due_.reset();
  }
  if (rsf_due_ && *rsf_due_ <= now) {
    rsf_due_.reset();
    isr_ |= kRsf;
  }
  if (wutwf_due_ && *wutwf_due_ <= now) {
    wutwf_due_.reset();
    isr_ |= kWutwf;
  }
  update();
  schedule();
}

// Must follow every change to a due cycle, the timer or the clock state. event_ left clear with
// the clock running means nothing is due, which unchanging() relies on.
void Rtc::schedule() {
  sched_.cancel_and_clear(event_);
  if (!clock_running_) return;
  std::optional<std::uint64_t> due;
  for (const auto& d : {initf_due_, rsf_due_, wutwf_due_, next_wakeup_cycle()})
    if (d && (!due || *d < *due)) due = d;
  if (due) event_ = sched_.at(time_of_cycle(*due), [this] { on_event(); });
}

// The signal is a level, reported only when it changes. Setting WUTIE while WUTF is already set
// raises it at once; clearing either bit lowers it.
void Rtc::update() {
  const bool signal = (isr_ & kWutf) && (cr_ & kWutie);
  if (signal == signal_) return;
  signal_ = signal;
  if (on_wakeup_signal) on_wakeup_signal(signal);
}

}  // namespace bench
