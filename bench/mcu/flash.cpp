/*
 * Models the flash controller's registers and checks that the programmed wait states suffice for
 * the current core clock. Accesses are aligned to a word and handled by one function per register;
 * unlocking FLASH_CR takes two key writes in order. The clock and regulator range arrive through
 * check_latency() and are kept, so that a later LATENCY change is judged against the same
 * operating point. Problems go to the reporter and never stop the simulation.
 */
#include "mcu/flash.h"
#include "sim/hex.h"

#include <cstdio>

#include "mcu/pwr.h"  // above_limit: the margin on nominal clock limits

namespace bench {

namespace {

constexpr std::uint32_t kAcr = 0x00, kKeyr = 0x08, kSr = 0x10, kCr = 0x14;

// ACR
constexpr std::uint32_t kAcrReset = 0x0000'0600;
constexpr std::uint32_t kLatencyMask = 0x7;
constexpr std::uint32_t kIcen = 1u << 9, kDcen = 1u << 10, kIcrst = 1u << 11, kDcrst = 1u << 12,
                        kRunPd = 1u << 13, kSleepPd = 1u << 14;
// Covers bits 2:0 and 8 to 14. Other written bits are dropped and so read back as 0.
constexpr std::uint32_t kAcrWritable = 0x0000'7F07;
constexpr unsigned kMaxLatency = 4;

// KEYR, SR, CR
constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;
// Leaves out BSY (bit 16), which software cannot clear.
constexpr std::uint32_t kSrWriteOneToClear = 0x0000'C3FB;
constexpr std::uint32_t kCrReset = 0xC000'0000, kLock = 1u << 31, kOptLock = 1u << 30;

// Highest HCLK for each number of wait states, per regulator range.
constexpr std::uint64_t kRange1MaxHz[] = {16'000'000, 32'000'000, 48'000'000, 64'000'000, 80'000'000};
// The index is the number of wait states. This range has one row fewer than range 1, so check()
// must pick the row count together with the table.
constexpr std::uint64_t kRange2MaxHz[] = {6'000'000, 12'000'000, 18'000'000, 26'000'000};

std::string mhz(std::uint64_t hz) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f MHz", static_cast<double>(hz) / 1e6);
  return buf;
}

}  // namespace

Flash::Flash(Scheduler& scheduler, Reporter& reporter) : sched_(scheduler), reporter_(reporter) { reset(); }

// Nothing is checked here: 4 MHz fits zero wait states. Clearing last_report_ lets a fault seen
// before the reset be reported again.
void Flash::reset() {
  acr_ = kAcrReset;
  sr_ = 0;
  cr_ = kCrReset;
  key_step_ = 0;
  locked_out_ = false;
  hclk_hz_ = 4'000'000;  // MSI at its reset range
  range_ = 1;
  last_report_.clear();
}

int Flash::latency() const { return static_cast<int>(acr_ & kLatencyMask); }

void Flash::check_latency(std::uint64_t hclk_hz, int range) {
  hclk_hz_ = hclk_hz;
  range_ = range;
  check();
}

// Counts the table rows whose limit the clock exceeds; that count is the wait states needed. At 40
// MHz in range 1 the clock passes 16 and 32 but not 48, so needed is 2 and LATENCY 1 is reported.
// In range 2 it passes all four rows, and no setting is enough.
void Flash::check() {
  if (hclk_hz_ == 0) return;  // core clock stopped: no flash reads
  const bool range2 = range_ == 2;
  const std::uint64_t* table = range2 ? kRange2MaxHz : kRange1MaxHz;
  const int rows = range2 ? 4 : 5;
  int needed = 0;
  while (needed < rows && above_limit(hclk_hz_, table[needed])) ++needed;

  std::string report;
  const std::string where = "HCLK " + mhz(hclk_hz_) + " in voltage range " + std::to_string(range2 ? 2 : 1);
  if (needed == rows)
    report = "FLASH_ACR: no wait-state setting allows " + where;
  else if (latency() < needed)
    report = "FLASH_ACR: LATENCY " + std::to_string(latency()) + " is too few wait states for " + where +
             " (needs " + std::to_string(needed) + ")";
  // The text itself is the key against repeats. A good combination stores an empty text, so the
  // same fault is reported again if it comes back later.
  if (!report.empty() && report != last_report_) reporter_.guest_error("flash.wait-states", report);
  last_report_ = report;
}

std::uint32_t Flash::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t aligned = offset & ~3u;
  switch (aligned) {
    case kAcr: case kSr: case kCr: return narrow_read(read_reg(aligned), offset, size);
    case kKeyr: return 0;  // write-only
    default:
      reporter_.unmodelled("FLASH: read of the register at offset " + hex(aligned) + ", which is not modelled");
      return 0;
  }
}

bool Flash::stable(std::uint32_t offset, unsigned) const {
  const std::uint32_t aligned = offset & ~3u;
  return aligned == kAcr || aligned == kKeyr || aligned == kSr || aligned == kCr;
}

// Has no side effects and makes no report, so write() can use it for the old value without adding
// a read report of its own. KEYR falls to the default, hence a narrow key write is merged with 0.
std::uint32_t Flash::read_reg(std::uint32_t offset) const {
  switch (offset) {
    case kAcr: return acr_;
    case kSr: return sr_;
    case kCr: return cr_;
    default: return 0;
  }
}

void Flash::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t aligned = offset & ~3u;
  write_reg(aligned, merge_write(read_reg(aligned), offset, value, size));
}

void Flash::write_reg(std::uint32_t offset, std::uint32_t v) {
  switch (offset) {
    case kAcr: write_acr(v); break;
    case kKeyr: write_keyr(v); break;
    case kSr: sr_ &= ~(v & kSrWriteOneToClear); break;
    case kCr: write_cr(v); break;
    default:
      reporter_.unmodelled("FLASH: write of " + hex(v) + " to the register at offset " + hex(offset) +
                           ", which is not modelled");
  }
}

void Flash::write_acr(std::uint32_t v) {
  std::uint32_t next = v & kAcrWritable;
  if ((next & kLatencyMask) > kMaxLatency) {
    reporter_.guest_error("flash.reserved-value", "FLASH_ACR: LATENCY " + std::to_string(next & kLatencyMask) + " is reserved (write " +
                          hex(v) + "); the latency is unchanged");
    // Only the LATENCY field falls back to the old value; the other bits of the write still take
    // effect. With LATENCY 4 set, writing 0x606 stores 0x604.
    next = (next & ~kLatencyMask) | (acr_ & kLatencyMask);
  }
  // The enable bit is taken from the old value, so one write that clears ICEN and sets ICRST
  // together is still reported. Testing for a 0 to 1 change keeps later writes with the bit still
  // set quiet.
  if ((next & kIcrst) && !(acr_ & kIcrst) && (acr_ & kIcen))
    reporter_.guest_error("flash.cache-reset", "FLASH_ACR: ICRST set while the instruction cache is enabled (write " + hex(v) + ")");
  if ((next & kDcrst) && !(acr_ & kDcrst) && (acr_ & kDcen))
    reporter_.guest_error("flash.cache-reset", "FLASH_ACR: DCRST set while the data cache is enabled (write " + hex(v) + ")");
  if ((next & kRunPd) && !(acr_ & kRunPd))
    reporter_.unmodelled("FLASH_ACR: RUN_PD (write " + hex(v) + ") is not modelled");
  if ((next & kSleepPd) && !(acr_ & kSleepPd))
    reporter_.unmodelled("FLASH_ACR: SLEEP_PD (write " + hex(v) + ") is not modelled");
  const bool latency_changed = (next & kLatencyMask) != (acr_ & kLatencyMask);
  acr_ = next;
  // Must follow the store, because check() reads the latency back from acr_.
  if (latency_changed) check();
}

void Flash::write_keyr(std::uint32_t v) {
  // A key is expected only while CR is locked, so a key write after a successful unlock also
  // counts as wrong and locks CR again until reset.
  const bool expected = !locked_out_ && (cr_ & kLock) && (key_step_ == 0 ? v == kKey1 : v == kKey2);
  if (!expected) {
    reporter_.guest_error("flash.bad-key", "FLASH_KEYR: write of " + hex(v) +
                          " out of the unlock sequence; FLASH_CR stays locked until the next reset");
    locked_out_ = true;
    key_step_ = 0;
    cr_ |= kLock;
    return;
  }
  if (key_step_ == 0) {
    key_step_ = 1;
  } else {
    key_step_ = 0;
    cr_ &= ~kLock;
  }
}

void Flash::write_cr(std::uint32_t v) {
  if (cr_ & kLock) {
    reporter_.guest_error("flash.locked", "FLASH_CR: write of " + hex(v) + " while the register is locked; ignored");
    return;
  }
  // The two lock bits are handled apart: LOCK follows the written value, while OPTLOCK keeps its
  // present state whatever is written. The remaining bits are stored and read back, though they
  // start no operation.
  const std::uint32_t operations = v & ~(kLock | kOptLock);
  if (operations)
    reporter_.unmodelled("FLASH_CR: flash programming and erasing (write " + hex(v) + ") are not modelled");
  // LOCK can be set again by software; OPTLOCK is only cleared by the option key sequence.
  cr_ = (cr_ & kOptLock) | (v & kLock) | operations;
}

}  // namespace bench
