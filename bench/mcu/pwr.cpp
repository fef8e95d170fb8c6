/*
 * Keeps the PWR registers as stored words and gives life to one field, the regulator range. A bus
 * write is merged into a full word and dispatched by register; a changed VOS in CR1 starts a
 * timer, and the range counts as reached only when that timer fires. update() then derives SR2 and
 * notifies the board, while check_clock_limit() compares SYSCLK with what the range allows. Code
 * that changes CR1, the timer or the reached range must call update() afterwards, or SR2 goes
 * stale.
 */
#include "mcu/pwr.h"
#include "sim/hex.h"

#include <cstdio>
#include <string>

#include "sim/time.h"

namespace bench {

namespace {

// kScr is the highest offset here, and read() and stable() use it as the upper bound of the
// modelled registers.
constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kCr4 = 0x0C, kSr1 = 0x10, kSr2 = 0x14, kScr = 0x18;

// CR1
constexpr std::uint32_t kCr1Reset = 0x0000'0200;
constexpr std::uint32_t kLpmsMask = 0x7, kDbp = 1u << 8, kLpr = 1u << 14;
constexpr unsigned kVosShift = 9;
constexpr std::uint32_t kVosMask = 0x3u << kVosShift;
constexpr std::uint32_t kCr1Writable = kLpmsMask | kDbp | kVosMask | kLpr;
enum : unsigned { kVosRange1 = 1, kVosRange2 = 2 };

// CR2, CR3, CR4
constexpr std::uint32_t kCr2Writable = 0x0000'06FF;
constexpr std::uint32_t kCr3Reset = 0x0000'8000, kEiwul = 1u << 15, kCr3Writable = 0x0000'851F;
constexpr std::uint32_t kCr4Writable = 0x0000'031F;

// SR1, SR2, SCR
constexpr std::uint32_t kWufi = 1u << 15;
constexpr std::uint32_t kScrClears = 0x0000'011F;  // CWUF1..5 -> WUF1..5, CSBF -> SBF
constexpr std::uint32_t kReglpf = 1u << 9, kVosf = 1u << 10;

// Regulator range change time (estimate).
constexpr Picos kVosSettle = 20 * kUs;
// Highest SYSCLK in range 2 and in low-power run.
constexpr std::uint64_t kRange2MaxHz = 26'000'000, kLowPowerRunMaxHz = 2'000'000;

// Returns the raw field, reserved codes included: the reset value 0x200 gives (0x200 & 0x600) >> 9
// = 1.
unsigned vos_of(std::uint32_t cr1) { return (cr1 & kVosMask) >> kVosShift; }

}  // namespace

Pwr::Pwr(Scheduler& scheduler, Reporter& reporter, Clocks& clocks)
    : sched_(scheduler), reporter_(reporter), clocks_(clocks) {
  // A SYSCLK change made on the clock side is checked here too, without any PWR write.
  clocks_.subscribe([this] { check_clock_limit(); });
  reset();
}

// The pending event captures this, so it must not outlive the object.
Pwr::~Pwr() { sched_.cancel(vos_timer_); }

void Pwr::reset() {
  // Must come first: a range change still pending would later overwrite range_reached_, and
  // update() reads the timer id as VOSF.
  sched_.cancel_and_clear(vos_timer_);
  cr1_ = kCr1Reset;
  cr2_ = 0;
  cr3_ = kCr3Reset;
  cr4_ = 0;
  sr1_ = sr2_ = 0;
  // Range 1 is in force at once, with no settling time. last_range_ is left alone, so update()
  // notifies the board only if range 2 was reached before.
  range_reached_ = 1;
  over_limit_reported_ = false;
  update();
}

int Pwr::lpms() const { return static_cast<int>(cr1_ & kLpmsMask); }
int Pwr::vos_range() const { return range_reached_; }
bool Pwr::backup_access() const { return cr1_ & kDbp; }
bool Pwr::internal_wakeup_enabled() const { return cr3_ & kEiwul; }
bool Pwr::low_power_run() const { return sr2_ & kReglpf; }

void Pwr::internal_wakeup_event() {
  // EIWUL counts at the moment of the event; setting it later does not bring back a missed flag.
  if (cr3_ & kEiwul) sr1_ |= kWufi;
}

void Pwr::internal_wakeup_cleared() { sr1_ &= ~kWufi; }

// SYSCLK must stay within what the regulator allows: 2 MHz in low-power run, 26 MHz while
// range 2 is requested or still in force. Reported once per excursion.
void Pwr::check_clock_limit() {
  // Going from range 2 to 1, CR1 already asks for 1 while range_reached_ is still 2, so the limit
  // holds until the timer fires.
  const bool range2 = vos_of(cr1_) == kVosRange2 || range_reached_ == 2;
  const std::uint64_t sysclk = clocks_.sysclk_hz();
  const char* what = nullptr;
  // The lower limit goes first, so one message covers both. With the margin of above_limit(),
  // 2,020,000 Hz still passes.
  if ((cr1_ & kLpr) && above_limit(sysclk, kLowPowerRunMaxHz))
    what = "the 2 MHz of low-power run";
  else if (range2 && above_limit(sysclk, kRange2MaxHz))
    what = "the 26 MHz of voltage range 2";
  if (what && !over_limit_reported_)
    reporter_.guest_error("pwr.clock-above-range", "PWR: SYSCLK " + std::to_string(sysclk) + " Hz is above " + what + " (PWR_CR1 " +
                          hex(cr1_) + ")");
  // Falls as soon as SYSCLK is within limits, which arms the report for the next excursion.
  over_limit_reported_ = what != nullptr;
}

// Derives the status flags and tells the board when the range reached changes.
void Pwr::update() {
  // A non-zero timer id is what VOSF means here.
  sr2_ = (vos_timer_ ? kVosf : 0) | ((cr1_ & kLpr) ? kReglpf : 0);
  if (range_reached_ != last_range_) {
    // Stored before the call, so an update() made from within the callback does not notify again.
    last_range_ = range_reached_;
    if (on_range_change) on_range_change();
  }
}

std::uint32_t Pwr::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t aligned = offset & ~3u;
  if (aligned > kScr) {
    reporter_.unmodelled("PWR: read of the register at offset " + hex(aligned) + ", which is not modelled");
    return 0;
  }
  return narrow_read(read_reg(aligned), offset, size);
}

std::string Pwr::unchanging(std::uint32_t offset) const {
  // An empty string makes no claim; only SR2 with no timer pending gets a reason.
  if ((offset & ~3u) != kSr2 || vos_timer_) return {};
  return "PWR_SR2 = " + hex(sr2_) + ": no regulator range change is under way, so VOSF keeps its value";
}

bool Pwr::stable(std::uint32_t offset, unsigned) const {
  return (offset & ~3u) <= kScr;
}

std::uint32_t Pwr::read_reg(std::uint32_t offset) const {
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kCr3: return cr3_;
    case kCr4: return cr4_;
    case kSr1: return sr1_;
    case kSr2: return sr2_;
    default: return 0;  // SCR reads 0
  }
}

void Pwr::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t aligned = offset & ~3u;
  // SCR reads 0, so a narrow write to it merges with zeros and clears no flag outside the bytes
  // written.
  write_reg(aligned, merge_write(read_reg(aligned), offset, value, size));
}

void Pwr::write_reg(std::uint32_t offset, std::uint32_t v) {
  switch (offset) {
    case kCr1: write_cr1(v); break;
    case kCr2: write_unmodelled_fields("PWR_CR2", cr2_, v, kCr2Writable, 0); break;
    case kCr3: write_unmodelled_fields("PWR_CR3", cr3_, v, kCr3Writable, kEiwul); break;
    case kCr4: write_unmodelled_fields("PWR_CR4", cr4_, v, kCr4Writable, 0); break;
    case kSr1:
    case kSr2:
      reporter_.guest_error("pwr.read-only", std::string(offset == kSr1 ? "PWR_SR1" : "PWR_SR2") + ": write of " + hex(v) +
                            " to a read-only register (flags are cleared through PWR_SCR); ignored");
      break;
    // WUFI (bit 15) is outside the mask: it falls only through internal_wakeup_cleared() or a
    // reset.
    case kScr: sr1_ &= ~(v & kScrClears); break;
    default:
      reporter_.unmodelled("PWR: write of " + hex(v) + " to the register at offset " + hex(offset) +
                           ", which is not modelled");
  }
}

void Pwr::write_unmodelled_fields(const char* reg, std::uint32_t& stored, std::uint32_t value,
                                  std::uint32_t writable, std::uint32_t modelled) {
  // Reports only fields that end up non-zero and differ from the stored ones. With CR3 at 0x8000,
  // writing 0x8001 is reported; writing 0x0001 next only clears EIWUL and stays silent.
  const std::uint32_t next = value & writable;
  const std::uint32_t tagged = next & ~modelled;
  if (tagged && tagged != (stored & ~modelled))
    reporter_.unmodelled(std::string(reg) + ": write of " + hex(value) + " sets fields that are not modelled");
  stored = next;
}

void Pwr::write_cr1(std::uint32_t v) {
  const std::uint32_t old = cr1_;
  std::uint32_t next = v & kCr1Writable;
  const unsigned vos = vos_of(next);
  if (vos != kVosRange1 && vos != kVosRange2) {
    reporter_.guest_error("pwr.reserved-value", "PWR_CR1: VOS " + std::to_string(vos) + " is reserved (write " + hex(v) +
                          "); the range is unchanged");
    // Only VOS falls back to its old value; the other fields of the same write are taken.
    next = (next & ~kVosMask) | (old & kVosMask);
  }
  cr1_ = next;
  // Compares requests, not the range reached: going back to range 1 before range 2 is reached
  // starts a fresh 20 us, and no range change is notified.
  if (vos_of(next) != vos_of(old)) {
    // The regulator moves to the new range; VOSF stays high until it is there.
    sched_.cancel(vos_timer_);
    const int target = vos_of(next) == kVosRange2 ? 2 : 1;
    vos_timer_ = sched_.after(kVosSettle, [this, target] {
      // Cleared before update(), which would otherwise keep VOSF high.
      vos_timer_ = 0;
      range_reached_ = target;
      update();
      check_clock_limit();
    });
  }
  update();
  check_clock_limit();
}

}  // namespace bench
