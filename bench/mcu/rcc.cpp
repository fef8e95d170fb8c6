/*
 * Models the clock tree as stored registers plus one scheduler timer for each oscillator or PLL
 * that can start. Writes are merged to full words and checked by a handler per register; timers
 * later set the ready flags. Frequencies are never stored as such but computed on demand from the
 * registers. update() ties this together: it completes a waiting SYSCLK switch, compares the
 * outputs with the last ones and notifies listeners on a difference, so a change that can affect
 * an output must end with it. The LSE and BDCR form a separate domain that survives an ordinary
 * reset.
 */
#include "mcu/rcc.h"
#include "sim/hex.h"

#include <cstdio>
#include <stdexcept>

#include "sim/time.h"

namespace bench {

namespace {

// Register offsets.
constexpr std::uint32_t kCr = 0x00, kIcscr = 0x04, kCfgr = 0x08, kPllcfgr = 0x0C, kAhb1enr = 0x48,
                        kAhb2enr = 0x4C, kAhb3enr = 0x50, kApb1enr1 = 0x58, kApb1enr2 = 0x5C, kApb2enr = 0x60,
                        kCcipr = 0x88, kBdcr = 0x90, kCsr = 0x94;

// Reset values.
constexpr std::uint32_t kCrReset = 0x0000'0063, kIcscrReset = 0x106E'0082, kPllcfgrReset = 0x0000'1000,
                        kAhb1enrReset = 0x0000'0100, kMsisrangeReset = 6;

// CR
constexpr std::uint32_t kMsiOn = 1u << 0, kMsiRdy = 1u << 1, kMsiPllEn = 1u << 2, kMsiRgSel = 1u << 3;
constexpr unsigned kMsiRangeShift = 4;
constexpr std::uint32_t kHsiOn = 1u << 8, kHsiKerOn = 1u << 9, kHsiRdy = 1u << 10, kHsiAsfs = 1u << 11;
constexpr std::uint32_t kHseOn = 1u << 16, kHseRdy = 1u << 17, kHseByp = 1u << 18, kCssOn = 1u << 19;
constexpr std::uint32_t kPllOn = 1u << 24, kPllRdy = 1u << 25, kPllSai1On = 1u << 26, kPllSai2On = 1u << 28;

// ICSCR: the trim fields are writable, the calibration fields are not.
constexpr std::uint32_t kIcscrWritable = 0x7F00'FF00;

// CFGR
constexpr std::uint32_t kSwMask = 0x3, kSwsShift = 2, kSwsMask = 0x3u << kSwsShift;
constexpr unsigned kHpreShift = 4, kPpre1Shift = 8, kPpre2Shift = 11;
constexpr std::uint32_t kStopWuck = 1u << 15;
constexpr std::uint32_t kMcoSel = 0x7u << 24, kMcoPre = 0x7u << 28;
// SWS is left out on purpose: it is status, and write_cfgr() carries it over from the old value.
constexpr std::uint32_t kCfgrWritable = 0x7700'BFF3;  // SW, HPRE, PPRE1, PPRE2, STOPWUCK, MCOSEL, MCOPRE
// SW and SWS share this encoding. PLLSRC has its own, shifted by one (MSI is 1 there), so the two
// must not be mixed.
enum : unsigned { kSrcMsi = 0, kSrcHsi = 1, kSrcHse = 2, kSrcPll = 3 };

// PLLCFGR
constexpr unsigned kPllSrcShift = 0, kPllMShift = 4, kPllNShift = 8, kPllRShift = 25;
constexpr std::uint32_t kPllREn = 1u << 24;
constexpr std::uint32_t kPllOutputEnables = (1u << 16) | (1u << 20) | kPllREn;  // PLLPEN, PLLQEN, PLLREN
constexpr std::uint32_t kPllcfgrWritable = 0xFF73'7F73;
enum : unsigned { kPllSrcNone = 0, kPllSrcMsi = 1, kPllSrcHsi = 2, kPllSrcHse = 3 };

// Enable bits used as bus clock gates.
constexpr std::uint32_t kFlashEn = 1u << 8;              // AHB1ENR
constexpr std::uint32_t kUsart2En = 1u << 17, kPwrEn = 1u << 28;  // APB1ENR1
constexpr std::uint32_t kSyscfgEn = 1u << 0, kSpi1En = 1u << 12;  // APB2ENR

// CCIPR
constexpr unsigned kUsart2SelShift = 2;
constexpr std::uint32_t kUsart2SelMask = 0x3u << kUsart2SelShift;

// BDCR
constexpr std::uint32_t kLseOn = 1u << 0, kLseRdy = 1u << 1, kLseByp = 1u << 2, kLseDrv = 0x3u << 3,
                        kLseCssOn = 1u << 5, kRtcEn = 1u << 15, kBdRst = 1u << 16, kLscoEn = 1u << 24,
                        kLscoSel = 1u << 25;
constexpr unsigned kRtcSelShift = 8;
enum : unsigned { kRtcSelNone = 0, kRtcSelLse = 1 };

// CSR
constexpr std::uint32_t kLsiOn = 1u << 0, kLsiRdy = 1u << 1, kRmvf = 1u << 23;
constexpr unsigned kMsisRangeShift = 8;
constexpr std::uint32_t kResetFlags = 0xFF00'0000, kPinRstf = 1u << 26, kBorRstf = 1u << 27,
                        kSftRstf = 1u << 28;

// Oscillators.
constexpr std::uint64_t kMsiNominalHz[12] = {100'000,   200'000,    400'000,    800'000,    1'000'000,  2'000'000,
                                             4'000'000, 8'000'000, 16'000'000, 24'000'000, 32'000'000, 48'000'000};
constexpr std::uint64_t kHsiHz = 16'000'000, kLseHz = 32'768;

// Start-up and lock times (estimates of this family's datasheet figures, except where a
// measurement says otherwise).
constexpr Picos kMsiSettle = 6 * kUs;    // MSI start or range change
constexpr Picos kHsiStartup = 1200 * kNs;
constexpr Picos kPllLock = 40 * kUs;
constexpr Picos kLseStartup = 2 * kSec;  // cold crystal
constexpr Picos kLsiStartup = 80 * kUs;

// Limits of the main PLL (checked on nominal frequencies).
constexpr std::uint64_t kPllInMinHz = 4'000'000, kPllInMaxHz = 16'000'000;
constexpr std::uint64_t kVcoMinHz = 64'000'000, kVcoMaxHz = 344'000'000, kPllClkMaxHz = 80'000'000;
constexpr unsigned kPllNMin = 8, kPllNMax = 86;

// The width must stay below 32 for the shift to be defined. Example: field(0x63, 4, 4) is 6.
constexpr unsigned field(std::uint32_t reg, unsigned shift, unsigned width) {
  return (reg >> shift) & ((1u << width) - 1u);
}
constexpr std::uint32_t with_field(std::uint32_t reg, unsigned shift, unsigned width, unsigned value) {
  const std::uint32_t mask = ((1u << width) - 1u) << shift;
  // The value is masked after the shift, so one that is too large cannot spill into neighbouring
  // fields.
  return (reg & ~mask) | ((value << shift) & mask);
}

unsigned msi_range_of(std::uint32_t cr, std::uint32_t csr) {
  // The result may be 12..15 when it comes from CR, so callers check it before indexing
  // kMsiNominalHz. At reset MSIRGSEL is 0 and CSR holds 6, which is 4 MHz.
  return (cr & kMsiRgSel) ? field(cr, kMsiRangeShift, 4) : field(csr, kMsisRangeShift, 4);
}

std::uint64_t ahb_divider(unsigned hpre) {
  // The exponents skip 5 because there is no division by 32: HPRE 1011 gives 2^4 = 16, and 1100
  // gives 2^6 = 64.
  constexpr unsigned kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};  // 1000 .. 1111
  return hpre < 8 ? 1 : std::uint64_t{1} << kShift[hpre - 8];
}
// Values below 4 do not divide; 4 gives 2, 5 gives 4 and 7 gives 16.
std::uint64_t apb_divider(unsigned ppre) { return ppre < 4 ? 1 : std::uint64_t{1} << (ppre - 3); }

const char* source_name(unsigned sw) {
  constexpr const char* kNames[4] = {"MSI", "HSI16", "HSE", "PLL"};
  return kNames[sw & 3];
}

}  // namespace

Rcc::Rcc(Scheduler& scheduler, Reporter& reporter)
    : sched_(scheduler), reporter_(reporter), next_reset_flags_(kPinRstf | kBorRstf) {
  power_on_reset(false);
}

Rcc::~Rcc() {
  // Both domains have to be silenced here, since the timer callbacks capture this.
  cancel_core_timers();
  sched_.cancel(lse_timer_);
}

// ---- lifecycle -------------------------------------------------------------------------

void Rcc::cancel_core_timers() {
  // The LSE timer is absent because it belongs to the backup domain: a crystal that is starting
  // goes on doing so through a core reset.
  sched_.cancel_and_clear(msi_timer_);
  sched_.cancel_and_clear(hsi_timer_);
  sched_.cancel_and_clear(pll_timer_);
  sched_.cancel_and_clear(lsi_timer_);
}

void Rcc::reset_core_domain(std::uint32_t reset_flags) {
  // Timers go first, or an old start-up could set a ready flag in the fresh registers. BDCR is not
  // touched, and update() is left to the caller.
  cancel_core_timers();
  // This value has MSION and MSIRDY set, so the MSI runs right after reset without a settling
  // time.
  cr_ = kCrReset;
  icscr_ = kIcscrReset;
  cfgr_ = 0;
  pllcfgr_ = kPllcfgrReset;
  ahb1enr_ = kAhb1enrReset;
  ahb2enr_ = ahb3enr_ = apb1enr1_ = apb1enr2_ = apb2enr_ = 0;
  ccipr_ = 0;
  csr_ = reset_flags | (kMsisrangeReset << kMsisRangeShift);
  core_stopped_ = false;
  msi_range_unused_told_ = false;
}

void Rcc::set_reset_cause(std::string_view cause) {
  // Every internal reset drives the reset pin, so PINRSTF comes with each cause. The end of
  // Shutdown is a reset of a domain that was unpowered: like a power-on, it starts the
  // flags afresh with BORRSTF.
  next_reset_is_power_reset_ = cause == "power-on" || cause == "shutdown-wakeup";
  if (next_reset_is_power_reset_)
    next_reset_flags_ = kBorRstf | kPinRstf;
  else if (cause == "pin")
    next_reset_flags_ = kPinRstf;
  else if (cause == "software")
    next_reset_flags_ = kSftRstf | kPinRstf;
  else
    throw std::invalid_argument("unknown reset cause \"" + std::string(cause) + "\"");
}

void Rcc::reset() {
  // Flags pile up over resets until RMVF or a power reset. A software reset after power-on leaves
  // BORRSTF, PINRSTF and SFTRSTF, 0x1C00'0000. CSR must be read before reset_core_domain()
  // overwrites it.
  const std::uint32_t kept = next_reset_is_power_reset_ ? 0 : csr_ & kResetFlags;
  reset_core_domain(kept | next_reset_flags_);
  // The cause holds for one reset; a later reset() with no cause named counts as a pin reset.
  set_reset_cause("pin");
  update();
}

void Rcc::power_on_reset(bool lse_running) {
  // No start-up is left to wait for: the LSE is either off or taken as ready below.
  sched_.cancel_and_clear(lse_timer_);
  // Without a running LSE the backup domain starts empty. With one, BDCR is kept if it had LSEON
  // set, else it is made up as a domain with the LSE ready and the RTC clocked from it.
  if (!lse_running)
    bdcr_ = 0;
  else if (bdcr_ & kLseOn)
    bdcr_ = (bdcr_ & ~kBdRst) | kLseRdy;  // the domain this model ran, kept
  else
    bdcr_ = kLseOn | kLseRdy | (kRtcSelLse << kRtcSelShift) | kRtcEn;  // a live domain set up earlier
  reset_core_domain(kBorRstf | kPinRstf);
  set_reset_cause("pin");
  update();
}

void Rcc::enter_stop() {
  // Cancelled before the flags are cleared, so no late event can raise HSIRDY or PLLRDY during
  // Stop. The LSI and LSE are left running.
  sched_.cancel_and_clear(hsi_timer_);
  sched_.cancel_and_clear(pll_timer_);
  cr_ &= ~(kPllOn | kPllRdy | kHsiOn | kHsiRdy | kHseOn | kHseRdy);
  // Makes sysclk_hz() return 0, and with it HCLK and both PCLKs, whatever SWS still says.
  core_stopped_ = true;
  update();
}

void Rcc::exit_stop() {
  core_stopped_ = false;
  // STOPWUCK picks the wake-up clock, which is ready at once. SW and SWS are both set to it, so
  // update() sees no switch waiting. The PLL stays off until PLLON is written again.
  const unsigned src = (cfgr_ & kStopWuck) ? kSrcHsi : kSrcMsi;
  cr_ |= src == kSrcHsi ? (kHsiOn | kHsiRdy) : (kMsiOn | kMsiRdy);
  cfgr_ = (cfgr_ & ~(kSwMask | kSwsMask)) | src | (src << kSwsShift);
  update();
}

void Rcc::enter_shutdown() {
  // Unlike Stop, this also ends a pending MSI or LSI start and turns the LSI off. BDCR is kept, so
  // an RTC on the LSE keeps its clock.
  cancel_core_timers();
  cr_ &= ~(kPllOn | kPllRdy | kHsiOn | kHsiRdy | kHseOn | kHseRdy);
  csr_ &= ~(kLsiOn | kLsiRdy);
  core_stopped_ = true;
  update();
}

void Rcc::set_msi_error_ppm(int ppm) {
  msi_error_ppm_ = ppm;
  // Needed because the error changes the MSI frequency, and with it whatever is derived from the
  // MSI.
  update();
}

// ---- frequencies -----------------------------------------------------------------------

std::uint64_t Rcc::msi_hz() const {
  // Tests MSION, not MSIRDY: the MSI counts as running at its new frequency while it is still
  // settling.
  if (!(cr_ & kMsiOn)) return 0;
  const unsigned range = msi_range_of(cr_, csr_);
  if (range > 11) return 0;
  const std::uint64_t nominal = kMsiNominalHz[range];
  // In PLL mode the frequency is the multiple of 32,768 Hz nearest to nominal, and the ppm error
  // drops out. For 4 MHz that is 122 * 32,768 = 3,997,696 Hz.
  if (msi_pll_mode()) return (nominal + kLseHz / 2) / kLseHz * kLseHz;
  // Signed arithmetic, since the error may be negative: 4 MHz at -6000 ppm gives 3,976,000 Hz.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(nominal) * (1'000'000 + msi_error_ppm_) / 1'000'000);
}

// MSIPLLEN can stay set after the LSE has stopped, so the LSE is tested as well.
bool Rcc::msi_pll_mode() const { return (cr_ & kMsiPllEn) && lse_ready(); }

std::uint64_t Rcc::pll_input_hz(bool nominal) const {
  switch (field(pllcfgr_, kPllSrcShift, 2)) {
    case kPllSrcMsi: {
      // The nominal form ignores whether the source runs and how far it is off, for the checks in
      // start_pll(); the other form gives the real input, 0 when there is none.
      if (!nominal) return msi_hz();
      const unsigned range = msi_range_of(cr_, csr_);
      return range <= 11 ? kMsiNominalHz[range] : 0;
    }
    case kPllSrcHsi: return nominal || (cr_ & kHsiRdy) ? kHsiHz : 0;
    default: return 0;  // none, or the HSE this board does not have
  }
}

std::uint64_t Rcc::pllclk_hz() const {
  if (!(cr_ & kPllRdy) || !(pllcfgr_ & kPllREn)) return 0;
  const std::uint64_t m = field(pllcfgr_, kPllMShift, 3) + 1;
  const std::uint64_t n = field(pllcfgr_, kPllNShift, 7);
  const std::uint64_t r = 2 * (field(pllcfgr_, kPllRShift, 2) + 1);
  // Multiplies first so that the division loses less. A 4 MHz input with PLLM=0, PLLN=40 and
  // PLLR=0 gives 4 MHz * 40 / (1 * 2) = 80 MHz.
  return pll_input_hz(false) * n / (m * r);
}

std::uint64_t Rcc::sysclk_hz() const {
  if (core_stopped_) return 0;
  // Follows SWS, not SW: a requested switch has no effect on the clock until update() completes
  // it.
  switch (field(cfgr_, kSwsShift, 2)) {
    case kSrcMsi: return msi_hz();
    case kSrcHsi: return kHsiHz;
    case kSrcPll: return pllclk_hz();
    default: return 0;
  }
}

// Each bus clock divides the one before it. SYSCLK 80 MHz with HPRE 1000 gives HCLK 40 MHz, and
// PPRE1 101 then gives PCLK1 10 MHz.
std::uint64_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_divider(field(cfgr_, kHpreShift, 4)); }
std::uint64_t Rcc::pclk1_hz() const { return hclk_hz() / apb_divider(field(cfgr_, kPpre1Shift, 3)); }
std::uint64_t Rcc::pclk2_hz() const { return hclk_hz() / apb_divider(field(cfgr_, kPpre2Shift, 3)); }

std::uint64_t Rcc::usart2_kernel_hz() const {
  switch (field(ccipr_, kUsart2SelShift, 2)) {
    case 0: return pclk1_hz();
    case 1: return sysclk_hz();
    case 2: return (cr_ & kHsiRdy) ? kHsiHz : 0;
    // The LSE does not depend on core_stopped_, so with this selection the kernel clock keeps
    // running in Stop.
    default: return lse_ready() ? kLseHz : 0;
  }
}

bool Rcc::lse_ready() const { return bdcr_ & kLseRdy; }

bool Rcc::rtc_clock_running() const {
  // Only the LSE counts as an RTC clock here; with another RTCSEL the RTC is taken as stopped.
  return (bdcr_ & kRtcEn) && field(bdcr_, kRtcSelShift, 2) == kRtcSelLse && lse_ready();
}

const char* Rcc::sysclk_source() const { return source_name(field(cfgr_, kSwsShift, 2)); }

// The range test comes before the shift, which would be undefined for a negative port.
bool Rcc::gpio_clock_on(int port) const { return port >= 0 && port < 8 && (ahb2enr_ & (1u << port)); }
bool Rcc::pwr_clock_on() const { return apb1enr1_ & kPwrEn; }
bool Rcc::usart2_clock_on() const { return apb1enr1_ & kUsart2En; }
bool Rcc::spi1_clock_on() const { return apb2enr_ & kSpi1En; }
bool Rcc::syscfg_clock_on() const { return apb2enr_ & kSyscfgEn; }
bool Rcc::flash_clock_on() const { return ahb1enr_ & kFlashEn; }

// ---- the one place that derives state and outputs ------------------------------------------

bool Rcc::source_ready(unsigned sw) const { return not_ready_reason(sw) == nullptr; }

const char* Rcc::not_ready_reason(unsigned sw) const {
  switch (sw) {
    case kSrcMsi: return (cr_ & kMsiRdy) ? nullptr : "MSIRDY is 0";
    case kSrcHsi: return (cr_ & kHsiRdy) ? nullptr : "HSIRDY is 0";
    case kSrcHse: return "the board has no HSE";
    default:
      if (!(cr_ & kPllRdy)) return "PLLRDY is 0";
      // A locked PLL with its R output off cannot drive SYSCLK, so a switch to it waits for PLLREN
      // too.
      return (pllcfgr_ & kPllREn) ? nullptr : "PLLCFGR.PLLREN is 0";
  }
}

Rcc::Outputs Rcc::outputs() const {
  // This set decides when listeners hear of a change: a derived signal that is missing here can
  // change without a notification.
  return {sysclk_hz(), hclk_hz(), pclk1_hz(), pclk2_hz(), usart2_kernel_hz(), lse_ready(), rtc_clock_running()};
}

void Rcc::update() {
  // A requested switch completes as soon as its source is ready.
  const unsigned sw = cfgr_ & kSwMask;
  // The timers behind MSIRDY, HSIRDY and PLLRDY call update() when they fire, and that is how a
  // waiting switch gets completed.
  if (sw != field(cfgr_, kSwsShift, 2) && source_ready(sw)) cfgr_ = (cfgr_ & ~kSwsMask) | (sw << kSwsShift);

  const Outputs now = outputs();
  if (now == last_) return;
  // Stored before notify(), so a listener that leads back into update() does not cause a second
  // round for the same change.
  last_ = now;
  notify();
}

bool Rcc::msi_in_use() const {
  const unsigned sws = field(cfgr_, kSwsShift, 2);
  // PLLON is enough, locked or not: an oscillator that feeds a PLL still locking is in use as
  // well.
  return sws == kSrcMsi || ((cr_ & kPllOn) && field(pllcfgr_, kPllSrcShift, 2) == kPllSrcMsi);
}

bool Rcc::hsi_in_use() const {
  const unsigned sws = field(cfgr_, kSwsShift, 2);
  return sws == kSrcHsi || ((cr_ & kPllOn) && field(pllcfgr_, kPllSrcShift, 2) == kPllSrcHsi);
}

// ---- register access -------------------------------------------------------------------

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
  // Narrow reads fetch the whole register and pick their bytes from it.
  const std::uint32_t aligned = offset & ~3u;
  switch (aligned) {
    case kCr: case kIcscr: case kCfgr: case kPllcfgr: case kAhb1enr: case kAhb2enr: case kAhb3enr:
    case kApb1enr1: case kApb1enr2: case kApb2enr: case kCcipr: case kBdcr: case kCsr:
      return narrow_read(read_reg(aligned), offset, size);
    default:
      reporter_.unmodelled("RCC: read of the register at offset " + hex(aligned) + ", which is not modelled");
      return 0;
  }
}

// The ready flags move only with a start-up or stop under way (one timer each); with
// none under way for the register's oscillators, a poll of it reads the same for good.
std::string Rcc::unchanging(std::uint32_t offset) const {
  const std::uint32_t reg = offset & ~3u;
  // All three timers must be idle, since the three ready flags share this register.
  if (reg == kCr && !msi_timer_ && !hsi_timer_ && !pll_timer_) {
    std::string why = "RCC_CR = " + hex(cr_) + ": no oscillator or PLL is starting or stopping";
    if ((cr_ & kHseOn) && !(cr_ & kHseRdy)) why += "; HSERDY stays 0: the board has no HSE crystal";
    if (!(cr_ & kPllOn) && !(cr_ & kPllRdy)) why += "; PLLRDY stays 0 while PLLON=0";
    return why;
  }
  if (reg == kBdcr && !lse_timer_)
    return "RCC_BDCR = " + hex(read_reg(kBdcr)) + ": the LSE is neither starting nor stopping" +
           ((read_reg(kBdcr) & 1u) ? "" : "; LSERDY stays 0 while LSEON=0");
  // SWS can move when a source becomes ready, so the same timers matter here as for CR.
  if (reg == kCfgr && !msi_timer_ && !hsi_timer_ && !pll_timer_) {
    const unsigned sw = cfgr_ & kSwMask, sws = field(cfgr_, kSwsShift, 2);
    std::string why = "RCC_CFGR = " + hex(cfgr_) + ": SWS reads " + source_name(sws) + " and SW selects " + source_name(sw);
    if (sw == sws) return why + ", so SWS changes only with a write of SW";
    // With SW and SWS different, update() has found the source not ready, so a reason is expected;
    // the second text covers its absence.
    const char* lacks = not_ready_reason(sw);
    return why + "; the switch waits while " + (lacks ? lacks : "its source is not ready") + ", and no oscillator or PLL is starting";
  }
  if (reg == kCsr && !lsi_timer_) return "RCC_CSR = " + hex(read_reg(kCsr)) + ": the LSI is neither starting nor stopping";
  return {};
}

bool Rcc::stable(std::uint32_t offset, unsigned) const {
  // Reads have no side effects on any modelled register, so this is the same list that read()
  // accepts.
  switch (offset & ~3u) {
    case kCr: case kIcscr: case kCfgr: case kPllcfgr: case kAhb1enr: case kAhb2enr: case kAhb3enr:
    case kApb1enr1: case kApb1enr2: case kApb2enr: case kCcipr: case kBdcr: case kCsr: return true;
    default: return false;
  }
}

std::uint32_t Rcc::read_reg(std::uint32_t offset) const {
  switch (offset) {
    case kCr: return cr_;
    case kIcscr: return icscr_;
    case kCfgr: return cfgr_;
    case kPllcfgr: return pllcfgr_;
    case kAhb1enr: return ahb1enr_;
    case kAhb2enr: return ahb2enr_;
    case kAhb3enr: return ahb3enr_;
    case kApb1enr1: return apb1enr1_;
    case kApb1enr2: return apb1enr2_;
    case kApb2enr: return apb2enr_;
    case kCcipr: return ccipr_;
    case kBdcr: return bdcr_;
    case kCsr: return csr_;
    default: return 0;
  }
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t aligned = offset & ~3u;
  // Merging with the current value lets a byte or halfword write keep the rest of the register.
  write_reg(aligned, merge_write(read_reg(aligned), offset, value, size));
}

void Rcc::write_reg(std::uint32_t offset, std::uint32_t v) {
  switch (offset) {
    case kCr: write_cr(v); break;
    case kIcscr: write_icscr(v); break;
    case kCfgr: write_cfgr(v); break;
    case kPllcfgr: write_pllcfgr(v); break;
    // The enable registers are stored unmasked and without update(), because no gate bit enters
    // outputs().
    case kAhb1enr: ahb1enr_ = v; break;
    case kAhb2enr: ahb2enr_ = v; break;
    case kAhb3enr: ahb3enr_ = v; break;
    case kApb1enr1: apb1enr1_ = v; break;
    case kApb1enr2: apb1enr2_ = v; break;
    case kApb2enr: apb2enr_ = v; break;
    case kCcipr:
      // Reported only when another selection changes. The full value is stored either way and
      // reads back as written.
      if ((v & ~kUsart2SelMask) != (ccipr_ & ~kUsart2SelMask))
        reporter_.unmodelled("RCC_CCIPR: kernel clock selections other than USART2SEL (write " + hex(v) + ")");
      ccipr_ = v;
      // USART2SEL decides the USART2 kernel clock, which is one of the outputs.
      update();
      break;
    case kBdcr: write_bdcr(v); break;
    case kCsr: write_csr(v); break;
    default:
      reporter_.unmodelled("RCC: write of " + hex(v) + " to the register at offset " + hex(offset) +
                           ", which is not modelled");
  }
}

void Rcc::report_tagged(const char* reg, std::uint32_t old, std::uint32_t now, std::initializer_list<Tagged> fields) {
  // A field is reported when it becomes non-zero or changes to another non-zero value. Clearing
  // it, or writing the same value again in a read-modify-write, stays silent.
  for (const auto& f : fields)
    if ((now & f.mask) && (now & f.mask) != (old & f.mask))
      reporter_.unmodelled(std::string(reg) + ": " + f.name + " (write " + hex(now) + ") is not modelled");
}

void Rcc::write_cr(std::uint32_t v) {
  const std::uint32_t old = cr_;
  report_tagged("RCC_CR", old, v,
                {{kHsiKerOn, "HSIKERON"}, {kHsiAsfs, "HSIASFS"}, {kCssOn, "CSSON"}, {kPllSai1On, "PLLSAI1ON"},
                 {kPllSai2On, "PLLSAI2ON"}});
  // Starts from the old register and takes over only accepted fields, so written ready bits are
  // ignored and a refused field keeps its value.
  std::uint32_t cr = old;
  auto put = [&cr](std::uint32_t mask, bool on) { cr = on ? cr | mask : cr & ~mask; };

  // MSI range: MSIRGSEL can only be set; the range only changes while the MSI is off or ready.
  if (v & kMsiRgSel) cr |= kMsiRgSel;
  const unsigned range = field(v, kMsiRangeShift, 4);
  // Checked only on a change, so writing back an unchanged range is accepted even while the MSI is
  // settling.
  if (range != field(old, kMsiRangeShift, 4)) {
    if (range > 11)
      reporter_.guest_error("rcc.reserved-value", "RCC_CR: MSIRANGE " + std::to_string(range) + " is reserved (write " + hex(v) +
                            "); the range is unchanged");
    else if ((old & kMsiOn) && !(old & kMsiRdy))
      reporter_.guest_error("rcc.msi-range-while-not-ready", "RCC_CR: MSIRANGE changed to " + std::to_string(range) +
                            " while the MSI is on and not ready (write " + hex(v) + "); the range is unchanged");
    else
      cr = with_field(cr, kMsiRangeShift, 4, range);
    // Looks at the new value, so setting MSIRGSEL and the range in one write gives no notice.
    if (range <= 11 && !(cr & kMsiRgSel)) tell_msi_range_unused(range);
  }

  bool msi_on = v & kMsiOn;
  // cr_ still holds the old bits at this point: with the PLL fed by the MSI, a write that clears
  // PLLON and MSION together leaves the MSI on.
  if (!msi_on && msi_in_use()) {
    reporter_.notice("rcc.oscillator-in-use", "RCC_CR: MSION cleared while the MSI drives the system clock or the PLL; it stays on");
    msi_on = true;
  }
  put(kMsiOn, msi_on);
  // Only the step from 0 to 1 is refused; a bit that is already set may be written back without
  // the LSE.
  if ((v & kMsiPllEn) && !(old & kMsiPllEn) && !lse_ready())
    reporter_.guest_error("rcc.msi-pll-without-lse", "RCC_CR: MSIPLLEN set while the LSE is not ready (write " + hex(v) +
                          "); the hardware refuses it");
  else
    put(kMsiPllEn, v & kMsiPllEn);

  bool hsi_on = v & kHsiOn;
  if (!hsi_on && hsi_in_use()) {
    reporter_.notice("rcc.oscillator-in-use", "RCC_CR: HSION cleared while HSI16 drives the system clock or the PLL; it stays on");
    hsi_on = true;
  }
  put(kHsiOn, hsi_on);
  put(kHsiKerOn, v & kHsiKerOn);
  put(kHsiAsfs, v & kHsiAsfs);

  if ((v & kHseOn) && !(old & kHseOn))
    reporter_.notice("rcc.no-hse", "RCC_CR: HSEON set, but the board has no HSE crystal: HSERDY stays 0");
  put(kHseOn, v & kHseOn);
  put(kHseByp, v & kHseByp);
  put(kCssOn, v & kCssOn);

  bool pll_on = v & kPllOn;
  // Stopping the PLL under a running SYSCLK would leave the system without a clock, so the bit is
  // held as for the oscillators above.
  if (!pll_on && (old & kPllOn) && field(cfgr_, kSwsShift, 2) == kSrcPll) {
    reporter_.notice("rcc.oscillator-in-use", "RCC_CR: PLLON cleared while the PLL drives the system clock; it stays on");
    pll_on = true;
  }
  put(kPllOn, pll_on);
  put(kPllSai1On, v & kPllSai1On);
  put(kPllSai2On, v & kPllSai2On);

  // The order matters: start_oscillators() compares the stored register with the old one, and
  // update() must see the ready flags it has dropped.
  cr_ = cr;
  start_oscillators(old, csr_);
  update();
}

// Starts the timers of oscillators that were switched on or retuned, and drops the ready
// flags of those switched off.
void Rcc::start_oscillators(std::uint32_t old_cr, std::uint32_t old_csr) {
  // Three cases for each source: off drops the flag and the timer, newly on starts a timer, and
  // unchanged leaves a running start-up alone.
  if (!(cr_ & kMsiOn)) {
    cr_ &= ~kMsiRdy;
    sched_.cancel_and_clear(msi_timer_);
  } else if (!(old_cr & kMsiOn) || msi_range_of(cr_, csr_) != msi_range_of(old_cr, old_csr)) {
    // Reached at switch-on or when the effective range changes. Setting MSIRGSEL alone can do
    // that, while a new MSIRANGE with MSIRGSEL=0 does not.
    cr_ &= ~kMsiRdy;
    // A second change during settling starts the full time again.
    sched_.cancel(msi_timer_);
    msi_timer_ = sched_.after(kMsiSettle, [this] {
      msi_timer_ = 0;
      cr_ |= kMsiRdy;
      update();
    });
  }

  if (!(cr_ & kHsiOn)) {
    cr_ &= ~kHsiRdy;
    sched_.cancel_and_clear(hsi_timer_);
  } else if (!(old_cr & kHsiOn)) {
    hsi_timer_ = sched_.after(kHsiStartup, [this] {
      hsi_timer_ = 0;
      cr_ |= kHsiRdy;
      // Completes a switch to HSI16 that was requested during start-up.
      update();
    });
  }

  if (!(cr_ & kPllOn)) {
    cr_ &= ~kPllRdy;
    sched_.cancel_and_clear(pll_timer_);
  } else if (!(old_cr & kPllOn)) {
    start_pll();
  }
}

// PLLON set: check the configuration on nominal frequencies, then lock after kPllLock.
void Rcc::start_pll() {
  const unsigned src = field(pllcfgr_, kPllSrcShift, 2);
  // The enable bit is tested, not the ready flag, so an input that is still starting is accepted.
  const bool input_on = (src == kPllSrcMsi && (cr_ & kMsiOn)) || (src == kPllSrcHsi && (cr_ & kHsiOn));
  if (src == kPllSrcNone || src == kPllSrcHse || !input_on) {
    const char* why = src == kPllSrcNone ? "PLLSRC selects no input"
                      : src == kPllSrcHse ? "PLLSRC selects the HSE, which this board does not have"
                                          : "its input oscillator is off";
    reporter_.guest_error("rcc.pll-config", std::string("RCC_CR: PLLON set but ") + why + " (PLLCFGR " + hex(pllcfgr_) +
                          "); the PLL never locks");
    // No timer is started, so PLLRDY stays 0. Turning the input on later does not help: only a new
    // step of PLLON from 0 to 1 comes back here.
    return;
  }
  const std::uint64_t m = field(pllcfgr_, kPllMShift, 3) + 1;
  const unsigned n = field(pllcfgr_, kPllNShift, 7);
  const std::uint64_t r = 2 * (field(pllcfgr_, kPllRShift, 2) + 1);
  // Nominal values keep the MSI's error from pushing a correct setup over a limit. At 4 MHz with
  // M=1, N=40 and R=2 the VCO is at 160 MHz and PLLCLK at exactly 80 MHz, which passes; N=41 gives
  // 82 MHz and is reported.
  const std::uint64_t in = pll_input_hz(true) / m;
  const std::uint64_t vco = in * n;
  std::string bad;
  if (in < kPllInMinHz || in > kPllInMaxHz) bad += " VCO input " + std::to_string(in) + " Hz outside 4..16 MHz;";
  if (n < kPllNMin || n > kPllNMax) bad += " PLLN " + std::to_string(n) + " outside 8..86;";
  if (vco < kVcoMinHz || vco > kVcoMaxHz) bad += " VCO " + std::to_string(vco) + " Hz outside 64..344 MHz;";
  if ((pllcfgr_ & kPllREn) && vco / r > kPllClkMaxHz)
    bad += " PLLCLK " + std::to_string(vco / r) + " Hz above 80 MHz;";
  if (!bad.empty()) {
    // Removes the semicolon after the last finding. A setup outside the limits is reported once,
    // but the PLL still locks.
    bad.pop_back();
    reporter_.guest_error("rcc.pll-config", "RCC_PLLCFGR " + hex(pllcfgr_) + " at PLLON:" + bad);
  }
  pll_timer_ = sched_.after(kPllLock, [this] {
    pll_timer_ = 0;
    cr_ |= kPllRdy;
    update();
  });
}

void Rcc::write_icscr(std::uint32_t v) {
  // The calibration bits keep their old value, so only a trim field can make the value differ.
  const std::uint32_t next = (icscr_ & ~kIcscrWritable) | (v & kIcscrWritable);
  if (next != icscr_) reporter_.unmodelled("RCC_ICSCR: MSITRIM/HSITRIM trimming (write " + hex(v) + ") is not modelled");
  icscr_ = next;
}

void Rcc::write_cfgr(std::uint32_t v) {
  const std::uint32_t old = cfgr_;
  report_tagged("RCC_CFGR", old, v, {{kMcoSel, "MCOSEL"}, {kMcoPre, "MCOPRE"}});
  // SWS stays as it was; update() below moves it, at once if the source is ready.
  cfgr_ = (v & kCfgrWritable) | (old & kSwsMask);
  const unsigned sw = v & kSwMask;
  // Reports a new request only, and not a return to the source already in use, which needs no
  // switch.
  if (sw != (old & kSwMask) && sw != field(old, kSwsShift, 2) && !source_ready(sw))
    reporter_.guest_error("rcc.clock-not-ready", std::string("RCC_CFGR: SW selects ") + source_name(sw) + " while " + not_ready_reason(sw) +
                          " (write " + hex(v) + "); the switch waits until the source is ready");
  update();
}

void Rcc::write_pllcfgr(std::uint32_t v) {
  std::uint32_t next = v & kPllcfgrWritable;
  // PLLRDY is tested besides PLLON, so the setup is locked as long as either bit is set.
  if (cr_ & (kPllOn | kPllRdy)) {
    // Only the output enables may change while the PLL runs.
    const std::uint32_t config = ~kPllOutputEnables & kPllcfgrWritable;
    if ((next & config) != (pllcfgr_ & config))
      reporter_.guest_error("rcc.pll-config", "RCC_PLLCFGR: configuration changed while the PLL is on (write " + hex(v) +
                            "); only the output enables are taken");
    next = (pllcfgr_ & config) | (next & kPllOutputEnables);
    // Without PLLREN pllclk_hz() returns 0, so SYSCLK would stop.
    if (!(next & kPllREn) && field(cfgr_, kSwsShift, 2) == kSrcPll) {
      reporter_.guest_error("rcc.pll-config", "RCC_PLLCFGR: PLLREN cleared while the PLL drives the system clock (write " + hex(v) +
                            "); ignored");
      next |= kPllREn;
    }
  }
  pllcfgr_ = next;
  update();
}

void Rcc::write_bdcr(std::uint32_t v) {
  // A hook that is not set counts as no access.
  if (!backup_access || !backup_access()) {
    reporter_.guest_error("rcc.no-backup-access", "RCC_BDCR: write of " + hex(v) +
                          " without backup-domain access (PWR_CR1.DBP is 0); ignored");
    return;
  }
  const std::uint32_t old = bdcr_;
  if (v & kBdRst) {
    // The backup domain is held in reset while BDRST is 1.
    if (!(old & kBdRst)) {
      // stop_lse() must run before BDCR is wiped, because it looks at LSERDY to tell whether the
      // MSI loses its reference.
      stop_lse();
      bdcr_ = kBdRst;
      update();
      // Called once per reset, when BDRST goes from 0 to 1, and after the registers and outputs
      // show the reset state.
      if (on_backup_domain_reset) on_backup_domain_reset();
    }
    // Everything else in a write with BDRST set is dropped.
    return;
  }
  // The write that releases BDRST takes effect in full: its other fields are handled below.
  std::uint32_t bdcr = old & ~kBdRst;
  report_tagged("RCC_BDCR", old, v, {{kLseCssOn, "LSECSSON"}, {kLscoEn, "LSCOEN"}, {kLscoSel, "LSCOSEL"}});

  if ((v & kLseByp) != (old & kLseByp)) {
    // The old LSEON counts, so LSEBYP and LSEON may be set in one write.
    if (old & kLseOn)
      reporter_.guest_error("rcc.lse-config", "RCC_BDCR: LSEBYP changed while the LSE is on (write " + hex(v) + "); ignored");
    else {
      bdcr = (bdcr & ~kLseByp) | (v & kLseByp);
      if (v & kLseByp)
        reporter_.unmodelled("RCC_BDCR: LSEBYP (write " + hex(v) + "): the board has a crystal, no LSE input clock");
    }
  }
  // These fields are taken as written. LSEON and LSERDY are not among them, as they follow the
  // start and stop logic below.
  bdcr = (bdcr & ~(kLseDrv | kLseCssOn | kRtcEn | kLscoEn | kLscoSel)) |
         (v & (kLseDrv | kLseCssOn | kRtcEn | kLscoEn | kLscoSel));

  // The RTC clock is chosen once per backup-domain reset.
  const unsigned rtcsel = field(v, kRtcSelShift, 2);
  const unsigned current = field(old, kRtcSelShift, 2);
  if (rtcsel != current) {
    // Only the step away from "no clock" is free: 0 to 1 is taken, 1 to 2 or back to 0 is refused,
    // and writing the same value passes silently.
    if (current != kRtcSelNone)
      reporter_.guest_error("rcc.rtc-clock-select", "RCC_BDCR: RTCSEL changed from " + std::to_string(current) + " to " +
                            std::to_string(rtcsel) + " without a backup-domain reset (write " + hex(v) +
                            "); ignored");
    else {
      bdcr = with_field(bdcr, kRtcSelShift, 2, rtcsel);
      if (rtcsel != kRtcSelLse)
        reporter_.unmodelled("RCC_BDCR: RTC clocked from " + std::string(rtcsel == 2 ? "LSI" : "HSE/32") +
                             " (write " + hex(v) + ")");
    }
  }

  // Stored before the LSE logic, which works on bdcr_ directly.
  bdcr_ = bdcr;
  if ((v & kLseOn) && !(old & kLseOn)) {
    bdcr_ |= kLseOn;
    // In bypass mode no timer starts and LSERDY stays 0, since no external clock is there.
    if (!(bdcr_ & kLseByp))
      lse_timer_ = sched_.after(kLseStartup, [this] {
        lse_timer_ = 0;
        bdcr_ |= kLseRdy;
        update();
      });
  } else if (!(v & kLseOn) && (old & kLseOn)) {
    stop_lse();
  }
  update();
}

void Rcc::stop_lse() {
  sched_.cancel_and_clear(lse_timer_);
  // Tested before LSERDY is cleared. The frequency change itself reaches listeners through the
  // caller's update().
  if ((cr_ & kMsiPllEn) && lse_ready())
    reporter_.unmodelled("RCC: the LSE stopped while the MSI is in PLL mode; the MSI returns to its untrimmed frequency");
  bdcr_ &= ~(kLseOn | kLseRdy);
}

// MSIRANGE is stored, but with MSIRGSEL=0 the MSI keeps CSR.MSISRANGE's range: a write
// that changes nothing the board runs at, told once until the next reset.
void Rcc::tell_msi_range_unused(unsigned range) {
  // reset_core_domain() clears this flag.
  if (msi_range_unused_told_) return;
  msi_range_unused_told_ = true;
  auto freq = [](unsigned r) {
    const std::uint64_t hz = kMsiNominalHz[r];
    // Ranges below 1 MHz are printed in kHz: range 2 gives "400 kHz", range 6 gives "4 MHz".
    return hz % 1'000'000 == 0 ? std::to_string(hz / 1'000'000) + " MHz" : std::to_string(hz / 1000) + " kHz";
  };
  // Always a valid index: CSR gets 6 at reset, and write_csr() accepts only 4..7.
  const unsigned used = field(csr_, kMsisRangeShift, 4);
  reporter_.notice("rcc.msi-range-unused",
                   "RCC_CR: MSIRANGE set to " + std::to_string(range) + " (" + freq(range) +
                       ") while MSIRGSEL=0: the MSI takes its range from RCC_CSR.MSISRANGE (" + std::to_string(used) +
                       ", " + freq(used) + ") until MSIRGSEL is set");
}

void Rcc::write_csr(std::uint32_t v) {
  const std::uint32_t old = csr_;
  std::uint32_t csr = old;
  // RMVF acts and is not stored, as the new value is built from the old register.
  if (v & kRmvf) csr &= ~kResetFlags;

  const unsigned range = field(v, kMsisRangeShift, 4);
  if (range != field(old, kMsisRangeShift, 4)) {
    // A range can be written only while CR supplies the one in use, so the running MSI is not
    // retuned and needs no settling time.
    if (!(cr_ & kMsiRgSel))
      reporter_.guest_error("rcc.reserved-value", "RCC_CSR: MSISRANGE written while CR.MSIRGSEL is 0 (write " + hex(v) + "); ignored");
    else if (range < 4 || range > 7)
      reporter_.guest_error("rcc.reserved-value", "RCC_CSR: MSISRANGE " + std::to_string(range) + " is reserved (write " + hex(v) +
                            "); ignored");
    else
      csr = with_field(csr, kMsisRangeShift, 4, range);
  }

  if ((v & kLsiOn) && !(old & kLsiOn)) {
    csr |= kLsiOn;
    lsi_timer_ = sched_.after(kLsiStartup, [this] {
      lsi_timer_ = 0;
      // No update() here: the LSI feeds none of the outputs.
      csr_ |= kLsiRdy;
    });
  } else if (!(v & kLsiOn)) {
    // Clearing LSION drops LSIRDY at once, and cancelling the timer keeps a pending start from
    // setting it again.
    csr &= ~(kLsiOn | kLsiRdy);
    sched_.cancel_and_clear(lsi_timer_);
  }
  csr_ = csr;
  update();
}

}  // namespace bench
