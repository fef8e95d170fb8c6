// RCC model: reset values, the clock tree each field gives, oscillator start-up on the
// scheduler, the backup-domain control and the Stop/Shutdown/reset lifecycle.
#include "mcu/rcc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "sim/time.h"

namespace bench {
namespace {

// Register offsets and bits, from the reference manual facts.
constexpr std::uint32_t CR = 0x00, ICSCR = 0x04, CFGR = 0x08, PLLCFGR = 0x0C, AHB1ENR = 0x48, AHB2ENR = 0x4C,
                        APB1ENR1 = 0x58, APB2ENR = 0x60, CCIPR = 0x88, BDCR = 0x90, CSR = 0x94;
// Each oscillator has an enable bit that firmware writes and a ready bit that the model raises
// after the start-up time.
constexpr std::uint32_t MSION = 1u << 0, MSIRDY = 1u << 1, MSIPLLEN = 1u << 2, MSIRGSEL = 1u << 3,
                        HSION = 1u << 8, HSIRDY = 1u << 10, PLLON = 1u << 24, PLLRDY = 1u << 25;
// SW is the requested system clock and SWS the one in use. They differ while a requested PLL has
// not locked.
constexpr std::uint32_t SW_PLL = 3, SW_HSI = 1, SWS_MASK = 3u << 2, STOPWUCK = 1u << 15;
constexpr std::uint32_t LSEON = 1u << 0, LSERDY = 1u << 1, RTCSEL_LSE = 1u << 8, RTCSEL_LSI = 2u << 8,
                        RTCEN = 1u << 15, BDRST = 1u << 16;
// The reset flags fill the top byte of CSR, and RMVF sits just below them.
constexpr std::uint32_t RMVF = 1u << 23, FLAGS = 0xFF00'0000;

// Takes real divisors and encodes them: M is stored minus one, R as half minus one. pllcfgr(1, 1,
// 40, 2) gives 0x01002801, and an r_div of 4 puts 1 in bits 26:25. m_div must be at least 1 and
// r_div an even number from 2 to 8, since nothing is masked here.
constexpr std::uint32_t pllcfgr(unsigned src, unsigned m_div, unsigned n, unsigned r_div) {
  return src | ((m_div - 1) << 4) | (n << 8) | (1u << 24) | ((r_div / 2 - 1) << 25);
}

class RccTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads dbp at each call, so a test can grant backup access halfway through by
    // setting the member.
    rcc.backup_access = [this] { return dbp; };
    rcc.on_backup_domain_reset = [this] { ++domain_resets; };
    rcc.subscribe([this] { ++changes; });
  }

  std::uint32_t rd(std::uint32_t off) { return rcc.read(off, 4); }
  void wr(std::uint32_t off, std::uint32_t v) { rcc.write(off, v, 4); }
  // Read-modify-write: the other bits are written back as they were read, which also repeats any
  // value the model has changed since.
  void set(std::uint32_t off, std::uint32_t bits) { wr(off, rd(off) | bits); }
  void clear(std::uint32_t off, std::uint32_t bits) { wr(off, rd(off) & ~bits); }
  void run_for(Picos d) {
    sched.advance_to(sched.now() + d);
    sched.run_due();
  }
  // MSIRGSEL comes first, because without it the range in CR is not the one in use. The wait lets
  // the MSI become ready again, as a further range write before that is rejected.
  void select_msi_range(unsigned range) {
    set(CR, MSIRGSEL);
    wr(CR, (rd(CR) & ~0xF0u) | (range << 4));
    run_for(6 * kUs);
  }
  // Leaves dbp true, so later BDCR writes in the same test are accepted too.
  void start_lse() {
    dbp = true;
    set(BDCR, LSEON);
    run_for(2 * kSec);
  }
  // The order matters: PLLCFGR is frozen once the PLL runs, and choosing the PLL before its 40
  // microsecond lock is reported as an error. The input oscillator must already be running.
  void run_on_pll(std::uint32_t cfg) {
    wr(PLLCFGR, cfg);
    set(CR, PLLON);
    run_for(40 * kUs);
    wr(CFGR, (rd(CFGR) & ~3u) | SW_PLL);
  }
  unsigned sws() { return (rd(CFGR) >> 2) & 3; }

  Scheduler sched;
  RecordingReporter rep;
  // Built from the scheduler and the reporter, so it has to be declared after them.
  Rcc rcc{sched, rep};
  bool dbp = false;
  int domain_resets = 0, changes = 0;
};

TEST_F(RccTest, ResetValues) {
  // CR 0x63 is MSION and MSIRDY with range 6 in bits 7:4. CSR holds range 6 in bits 11:8 and two
  // reset flags in its top byte.
  const struct {
    std::uint32_t off, value;
  } cases[] = {{CR, 0x63},      {ICSCR, 0x106E0082}, {CFGR, 0},    {PLLCFGR, 0x1000}, {AHB1ENR, 0x100},
               {AHB2ENR, 0},    {APB1ENR1, 0},       {APB2ENR, 0}, {CCIPR, 0},        {BDCR, 0},
               {CSR, 0x0C000600}};
  for (const auto& c : cases) EXPECT_EQ(rd(c.off), c.value) << "offset " << c.off;
  // MSI range 6 with the board's default +4500 ppm, every bus undivided.
  EXPECT_EQ(rcc.sysclk_hz(), 4'018'000u);
  // 4 MHz x 1.0045 = 4,018,000 Hz.
  EXPECT_EQ(rcc.hclk_hz(), 4'018'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 4'018'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 4'018'000u);
  EXPECT_STREQ(rcc.sysclk_source(), "MSI");
  EXPECT_FALSE(rcc.lse_ready());
  EXPECT_FALSE(rcc.rtc_clock_running());
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(RccTest, ByteAndHalfwordAccessesReachTheirLanes) {
  // Byte 1 of 0x0C000600 is 0x06, and the halfword at offset 2 is 0x0C00.
  EXPECT_EQ(rcc.read(CSR + 1, 1), 0x06u);  // MSISRANGE
  EXPECT_EQ(rcc.read(CSR + 2, 2), 0x0C00u);
  // 0x10 is bit 4 of byte 3, and 24 + 4 = 28.
  rcc.write(APB1ENR1 + 3, 0x10, 1);  // PWREN, bit 28
  EXPECT_TRUE(rcc.pwr_clock_on());
  EXPECT_EQ(rd(APB1ENR1), 1u << 28);
}

TEST_F(RccTest, MsiRangeFrequencies) {
  constexpr std::uint64_t nominal[12] = {100'000,   200'000,   400'000,    800'000,    1'000'000,  2'000'000,
                                         4'000'000, 8'000'000, 16'000'000, 24'000'000, 32'000'000, 48'000'000};
  for (unsigned range = 0; range < 12; ++range) {
    select_msi_range(range);
    // A new error applies at once, with no settling time. Range 9 at 4500 ppm gives 24,108,000 Hz,
    // and range 0 at -6000 ppm gives 99,400 Hz.
    for (int ppm : {0, 4500, -6000}) {
      rcc.set_msi_error_ppm(ppm);
      const auto expected = static_cast<std::uint64_t>(std::llround(static_cast<double>(nominal[range]) * (1 + ppm / 1e6)));
      EXPECT_EQ(rcc.msi_hz(), expected) << "range " << range << ", " << ppm << " ppm";
      EXPECT_EQ(rcc.sysclk_hz(), expected);
    }
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(RccTest, MsiIsReadySixMicrosecondsAfterARangeChange) {
  set(CR, MSIRGSEL);
  // Range 9 takes the place of 6. The write itself drops MSIRDY.
  wr(CR, (rd(CR) & ~0xF0u) | (9u << 4));
  EXPECT_EQ(rd(CR) & MSIRDY, 0u);
  EXPECT_EQ(rcc.sysclk_hz(), 24'108'000u);  // the oscillator moves at once, then settles
  // One picosecond before the deadline, so the step after it fixes the exact time.
  run_for(6 * kUs - 1);
  EXPECT_EQ(rd(CR) & MSIRDY, 0u);
  run_for(1);
  EXPECT_EQ(rd(CR) & MSIRDY, MSIRDY);
}

TEST_F(RccTest, MsiIsReadySixMicrosecondsAfterEnable) {
  // Run from HSI16 so that the MSI may be stopped.
  set(CR, HSION);
  // HSI16 must be ready before the switch, which then happens at once.
  run_for(10 * kUs);
  wr(CFGR, SW_HSI);
  ASSERT_STREQ(rcc.sysclk_source(), "HSI16");
  clear(CR, MSION);
  EXPECT_EQ(rd(CR) & (MSION | MSIRDY), 0u);
  // A stopped oscillator reads as 0 Hz, not as its last frequency.
  EXPECT_EQ(rcc.msi_hz(), 0u);
  set(CR, MSION);
  run_for(6 * kUs - 1);
  EXPECT_EQ(rd(CR) & MSIRDY, 0u);
  run_for(1);
  EXPECT_EQ(rd(CR) & MSIRDY, MSIRDY);
}

TEST_F(RccTest, MsiRangeMisuseIsReportedAndIgnored) {
  set(CR, MSIRGSEL);
  wr(CR, (rd(CR) & ~0xF0u) | (12u << 4));  // reserved
  EXPECT_EQ(rep.errors.size(), 1u);
  // The rejected code leaves the field at range 6 from reset.
  EXPECT_EQ((rd(CR) >> 4) & 0xF, 6u);

  // Accepted, but it clears MSIRDY. No time passes before the next write, so that one is rejected
  // and range 9 stays.
  wr(CR, (rd(CR) & ~0xF0u) | (9u << 4));
  wr(CR, (rd(CR) & ~0xF0u) | (7u << 4));  // MSI on but not ready yet
  EXPECT_EQ(rep.errors.size(), 2u);
  EXPECT_EQ((rd(CR) >> 4) & 0xF, 9u);
}

TEST_F(RccTest, RangeSelectionBetweenCsrAndCr) {
  // With MSIRGSEL=0 the range comes from CSR.MSISRANGE: writing CR.MSIRANGE changes nothing.
  wr(CR, (rd(CR) & ~0xF0u) | (9u << 4));
  // The ready flag does not even drop, because the range in use did not move.
  EXPECT_EQ(rd(CR) & MSIRDY, MSIRDY);
  EXPECT_EQ(rcc.msi_hz(), 4'018'000u);
  // CSR.MSISRANGE may only be written once MSIRGSEL is set.
  wr(CSR, (rd(CSR) & ~0xF00u) | (7u << 8));
  EXPECT_EQ(rep.errors.size(), 1u);
  EXPECT_EQ((rd(CSR) >> 8) & 0xF, 6u);

  set(CR, MSIRGSEL);
  // The 9 written to CR earlier was stored, and it takes effect as soon as MSIRGSEL selects it.
  EXPECT_EQ(rcc.msi_hz(), 24'108'000u);
  clear(CR, MSIRGSEL);  // writing 0 has no effect
  EXPECT_EQ(rd(CR) & MSIRGSEL, MSIRGSEL);

  wr(CSR, (rd(CSR) & ~0xF00u) | (7u << 8));
  EXPECT_EQ((rd(CSR) >> 8) & 0xF, 7u);
  wr(CSR, (rd(CSR) & ~0xF00u) | (9u << 8));  // only 4..7 exist
  EXPECT_EQ(rep.errors.size(), 2u);
  EXPECT_EQ((rd(CSR) >> 8) & 0xF, 7u);
  // CSR now holds 7, yet the frequency still follows the 9 in CR.
  EXPECT_EQ(rcc.msi_hz(), 24'108'000u);
}

TEST_F(RccTest, PllConfigurations) {
  // The output is input / M x N / R. For HSI16 /2 x20 /4 that is 16 / 2 x 20 / 4 = 40 MHz. The
  // last case sets an MSI error and still expects exactly 20 MHz, as HSI16 does not carry it.
  const struct {
    const char* name;
    bool hsi;
    std::uint32_t cfg;
    int ppm;
    std::uint64_t sysclk;
  } cases[] = {
      {"MSI 4 MHz /1 x40 /2", false, pllcfgr(1, 1, 40, 2), 0, 80'000'000},
      {"same with the board's MSI error", false, pllcfgr(1, 1, 40, 2), 4500, 80'360'000},
      {"MSI 4 MHz /1 x24 /4", false, pllcfgr(1, 1, 24, 4), 0, 24'000'000},
      {"HSI16 /2 x20 /4", true, pllcfgr(2, 2, 20, 4), 0, 40'000'000},
      {"HSI16 /4 x40 /8", true, pllcfgr(2, 4, 40, 8), 4500, 20'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cold start stops the PLL left running by the previous case, so PLLCFGR can be written
    // again.
    rcc.power_on_reset(false);
    rcc.set_msi_error_ppm(c.ppm);
    if (c.hsi) {
      set(CR, HSION);
      run_for(10 * kUs);
    }
    run_on_pll(c.cfg);
    EXPECT_STREQ(rcc.sysclk_source(), "PLL");
    EXPECT_EQ(sws(), 3u);
    EXPECT_EQ(rcc.sysclk_hz(), c.sysclk);
    EXPECT_EQ(rcc.hclk_hz(), c.sysclk);
  }
  // The message is evaluated only if the check fails, and then the list has a first element.
  EXPECT_TRUE(rep.errors.empty()) << rep.errors.front();
}

TEST_F(RccTest, PllLocksFortyMicrosecondsAfterPllon) {
  wr(PLLCFGR, pllcfgr(1, 1, 40, 2));
  set(CR, PLLON);
  run_for(40 * kUs - 1);
  EXPECT_EQ(rd(CR) & PLLRDY, 0u);
  run_for(1);
  EXPECT_EQ(rd(CR) & PLLRDY, PLLRDY);
  // Both bits fall in the same write, with no delay.
  clear(CR, PLLON);  // not the system clock yet: it stops
  EXPECT_EQ(rd(CR) & (PLLON | PLLRDY), 0u);
}

TEST_F(RccTest, SwitchToAPllNotLockedIsReportedAndWaitsForTheLock) {
  wr(PLLCFGR, pllcfgr(1, 1, 40, 2));
  set(CR, PLLON);
  // The request is reported but kept: SWS stays on the MSI, and the switch happens by itself when
  // the lock arrives.
  wr(CFGR, SW_PLL);
  ASSERT_EQ(rep.errors.size(), 1u);
  EXPECT_NE(rep.errors[0].find("PLLRDY"), std::string::npos);
  EXPECT_EQ(sws(), 0u);
  run_for(40 * kUs);
  EXPECT_EQ(sws(), 3u);
  EXPECT_EQ(rcc.sysclk_hz(), 80'360'000u);
}

TEST_F(RccTest, PllMisuseIsReported) {
  // The first three cases have no running input, so the PLL never becomes ready. The last three
  // break a limit but lock all the same: 4.018 / 2 = 2.009 MHz into the VCO, or 4.018 x 50 / 2 =
  // 100.45 MHz out.
  const struct {
    const char* name;
    std::uint32_t cfg;
    bool locks;
  } cases[] = {
      {"no input", pllcfgr(0, 1, 40, 2), false},
      {"HSE input on a board without HSE", pllcfgr(3, 1, 40, 2), false},
      {"HSI16 input while HSI16 is off", pllcfgr(2, 1, 10, 2), false},
      {"PLLN above 86", pllcfgr(1, 1, 100, 8), true},
      {"VCO input below 4 MHz", pllcfgr(1, 2, 40, 2), true},
      {"PLLCLK above 80 MHz", pllcfgr(1, 1, 50, 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rcc.power_on_reset(false);
    // Each case must give exactly one error, counted over the configuration write and PLLON
    // together.
    rep.errors.clear();
    wr(PLLCFGR, c.cfg);
    set(CR, PLLON);
    EXPECT_EQ(rep.errors.size(), 1u);
    // Far longer than the 40 microsecond lock, so a PLL that is still not ready will not become
    // so.
    run_for(1 * kMs);
    EXPECT_EQ((rd(CR) & PLLRDY) != 0, c.locks);
  }
}

TEST_F(RccTest, PllConfigurationIsFrozenWhileThePllRuns) {
  run_on_pll(pllcfgr(1, 1, 40, 2));
  wr(PLLCFGR, pllcfgr(1, 1, 20, 2));
  EXPECT_EQ(rep.errors.size(), 1u);
  // The whole write is dropped, so the register and the frequency keep the x40 setup.
  EXPECT_EQ(rd(PLLCFGR), pllcfgr(1, 1, 40, 2));
  EXPECT_EQ(rcc.sysclk_hz(), 80'360'000u);
}

TEST_F(RccTest, TheOscillatorInUseCannotBeStopped) {
  // Keeping a needed oscillator on is silent: the bit stays set and no error is recorded.
  clear(CR, MSION);
  EXPECT_EQ(rd(CR) & (MSION | MSIRDY), MSION | MSIRDY);
  run_on_pll(pllcfgr(1, 1, 40, 2));
  clear(CR, PLLON | MSION);  // MSI feeds the PLL, the PLL drives SYSCLK
  EXPECT_EQ(rd(CR) & (PLLON | PLLRDY | MSION), PLLON | PLLRDY | MSION);
  EXPECT_EQ(rcc.sysclk_hz(), 80'360'000u);
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(RccTest, BusPrescalers) {
  rcc.set_msi_error_ppm(0);
  // HPRE codes 0 to 7 do not divide, and the steps go from 16 to 64 with no 32.
  const std::uint64_t ahb[16] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 16, 64, 128, 256, 512};
  const std::uint64_t apb[8] = {1, 1, 1, 1, 2, 4, 8, 16};
  for (unsigned hpre = 0; hpre < 16; ++hpre) {
    wr(CFGR, hpre << 4);
    // The expected value is an integer division: code 15 gives 4,000,000 / 512 = 7812 Hz, with the
    // half dropped.
    EXPECT_EQ(rcc.hclk_hz(), 4'000'000 / ahb[hpre]) << "HPRE " << hpre;
    EXPECT_EQ(rcc.sysclk_hz(), 4'000'000u);
  }
  for (unsigned ppre = 0; ppre < 8; ++ppre) {
    // HPRE 9 divides by 4. The two APB fields get mirrored codes, so their divisors differ in each
    // pass and swapped fields would show: code 4 gives PCLK1 500 kHz while code 3 leaves PCLK2 at
    // 1 MHz.
    wr(CFGR, (9u << 4) | (ppre << 8) | ((7 - ppre) << 11));  // HCLK 1 MHz
    EXPECT_EQ(rcc.pclk1_hz(), 1'000'000 / apb[ppre]) << "PPRE1 " << ppre;
    EXPECT_EQ(rcc.pclk2_hz(), 1'000'000 / apb[7 - ppre]) << "PPRE2 " << 7 - ppre;
  }
}

TEST_F(RccTest, Usart2KernelClockSelection) {
  wr(CFGR, 4u << 8);  // PCLK1 = HCLK / 2
  set(CR, HSION);
  run_for(10 * kUs);
  start_lse();
  // In selector order: PCLK1 at half of HCLK, SYSCLK, HSI16 and the LSE.
  const std::uint64_t expected[4] = {2'009'000, 4'018'000, 16'000'000, 32'768};
  for (unsigned sel = 0; sel < 4; ++sel) {
    wr(CCIPR, sel << 2);
    EXPECT_EQ(rcc.usart2_kernel_hz(), expected[sel]) << "USART2SEL " << sel;
  }
  // HSI16 may stop here since it does not drive SYSCLK, and the USART clock selected from it then
  // reads 0.
  clear(CR, HSION);
  wr(CCIPR, 2u << 2);
  EXPECT_EQ(rcc.usart2_kernel_hz(), 0u);
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(RccTest, BusClockGates) {
  const struct {
    const char* name;
    std::uint32_t reg, bit;
    std::function<bool()> on;
  } cases[] = {
      {"GPIOA", AHB2ENR, 1u << 0, [this] { return rcc.gpio_clock_on(0); }},
      {"GPIOB", AHB2ENR, 1u << 1, [this] { return rcc.gpio_clock_on(1); }},
      {"GPIOC", AHB2ENR, 1u << 2, [this] { return rcc.gpio_clock_on(2); }},
      {"GPIOH", AHB2ENR, 1u << 7, [this] { return rcc.gpio_clock_on(7); }},
      {"PWR", APB1ENR1, 1u << 28, [this] { return rcc.pwr_clock_on(); }},
      {"USART2", APB1ENR1, 1u << 17, [this] { return rcc.usart2_clock_on(); }},
      {"SPI1", APB2ENR, 1u << 12, [this] { return rcc.spi1_clock_on(); }},
      {"SYSCFG", APB2ENR, 1u << 0, [this] { return rcc.syscfg_clock_on(); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.on()) << c.name;
    wr(c.reg, c.bit);
    EXPECT_TRUE(c.on()) << c.name;
    // Sets all the other bits, which proves that the query looks at its own bit and no neighbour.
    wr(c.reg, ~c.bit);
    EXPECT_FALSE(c.on()) << c.name;
    wr(c.reg, 0);
  }
  // On from reset, because AHB1ENR starts at 0x100, which is bit 8.
  EXPECT_TRUE(rcc.flash_clock_on());
  clear(AHB1ENR, 1u << 8);
  EXPECT_FALSE(rcc.flash_clock_on());
  EXPECT_FALSE(rcc.gpio_clock_on(8));
}

TEST_F(RccTest, ListenersHearOfFrequencyChangesOnly) {
  changes = 0;
  // Opening clock gates and rewriting CFGR with the value it has move no frequency, so listeners
  // stay quiet.
  wr(AHB2ENR, 0x7);
  wr(CFGR, 0);
  EXPECT_EQ(changes, 0);
  wr(CFGR, 8u << 4);  // HCLK / 2
  EXPECT_EQ(changes, 1);
  select_msi_range(9);
  // The helper writes CR twice but counts once: setting MSIRGSEL keeps range 6, and the later
  // ready flag is no frequency change.
  EXPECT_EQ(changes, 2);
  start_lse();
  // Counted when the LSE comes up, although SYSCLK does not move.
  EXPECT_EQ(changes, 3);
}

TEST_F(RccTest, BdcrWritesNeedBackupAccess) {
  wr(BDCR, LSEON | RTCSEL_LSE | RTCEN);
  ASSERT_EQ(rep.errors.size(), 1u);
  EXPECT_NE(rep.errors[0].find("DBP"), std::string::npos);
  EXPECT_EQ(rd(BDCR), 0u);
  // Longer than the two-second crystal start, to show that the rejected write started nothing.
  run_for(3 * kSec);
  EXPECT_FALSE(rcc.lse_ready());
}

TEST_F(RccTest, LseIsReadyTwoSecondsAfterLseon) {
  dbp = true;
  set(BDCR, LSEON);
  run_for(2 * kSec - 1);
  EXPECT_FALSE(rcc.lse_ready());
  EXPECT_EQ(rd(BDCR) & LSERDY, 0u);
  run_for(1);
  EXPECT_TRUE(rcc.lse_ready());
  EXPECT_EQ(rd(BDCR) & LSERDY, LSERDY);
  // Stopping takes effect at once, unlike starting.
  clear(BDCR, LSEON);
  EXPECT_FALSE(rcc.lse_ready());
}

TEST_F(RccTest, RtcClockRunsWithRtcenRtcselLseAndTheLseReady) {
  const struct {
    bool lse_ready;
    std::uint32_t bits;
    bool running;
  } cases[] = {
      {true, RTCSEL_LSE | RTCEN, true}, {false, RTCSEL_LSE | RTCEN, false}, {true, RTCSEL_LSE, false},
      {true, RTCEN, false},             {true, RTCSEL_LSI | RTCEN, false},
  };
  dbp = true;
  for (const auto& c : cases) {
    // Clears BDCR between cases, which is needed because RTCSEL accepts only one choice per
    // backup-domain reset.
    rcc.power_on_reset(false);
    // Without this call LSEON is never set, so the case has the RTC bits but no crystal.
    if (c.lse_ready) start_lse();
    set(BDCR, c.bits);
    EXPECT_EQ(rcc.rtc_clock_running(), c.running) << std::hex << c.bits << " LSE ready " << c.lse_ready;
  }
}

TEST_F(RccTest, RtcselIsChosenOncePerBackupDomainReset) {
  dbp = true;
  set(BDCR, RTCSEL_LSE);
  // Tries to change LSE to LSI in place. The old selection survives and one error is recorded.
  wr(BDCR, (rd(BDCR) & ~(3u << 8)) | RTCSEL_LSI);
  EXPECT_EQ(rep.errors.size(), 1u);
  EXPECT_EQ(rd(BDCR) & (3u << 8), RTCSEL_LSE);
  set(BDCR, BDRST);
  // The reset has to be released before a new choice, as BDCR ignores other bits while BDRST is
  // held.
  clear(BDCR, BDRST);
  set(BDCR, RTCSEL_LSI);
  EXPECT_EQ(rd(BDCR) & (3u << 8), RTCSEL_LSI);
  EXPECT_EQ(rep.errors.size(), 1u);
}

TEST_F(RccTest, BackupDomainResetClearsBdcrAndResetsTheRtc) {
  start_lse();
  set(BDCR, RTCSEL_LSE | RTCEN);
  ASSERT_TRUE(rcc.rtc_clock_running());
  set(BDCR, BDRST);
  EXPECT_EQ(domain_resets, 1);
  // Everything but BDRST itself is gone, including the ready crystal.
  EXPECT_EQ(rd(BDCR), BDRST);
  EXPECT_FALSE(rcc.lse_ready());
  EXPECT_FALSE(rcc.rtc_clock_running());
  set(BDCR, LSEON);  // held in reset: ignored
  EXPECT_EQ(rd(BDCR), BDRST);
  // A further write with BDRST still set does not reset the domain again.
  EXPECT_EQ(domain_resets, 1);
  clear(BDCR, BDRST);
  EXPECT_EQ(rd(BDCR), 0u);
  set(BDCR, LSEON);  // a cold start again
  run_for(2 * kSec - 1);
  EXPECT_FALSE(rcc.lse_ready());
  run_for(1);
  EXPECT_TRUE(rcc.lse_ready());
}

TEST_F(RccTest, SystemResetKeepsTheBackupDomain) {
  dbp = true;
  set(BDCR, LSEON | RTCSEL_LSE | RTCEN);
  // Half of the start-up time, so the system reset falls in the middle of it.
  run_for(1 * kSec);
  rcc.set_reset_cause("pin");
  rcc.reset();
  // LSERDY is missing because the crystal has not finished starting.
  EXPECT_EQ(rd(BDCR), LSEON | RTCSEL_LSE | RTCEN);
  run_for(1 * kSec);  // the crystal went on starting through the reset
  EXPECT_TRUE(rcc.rtc_clock_running());
  rcc.reset();
  EXPECT_EQ(rd(BDCR), LSEON | LSERDY | RTCSEL_LSE | RTCEN);
  EXPECT_EQ(domain_resets, 0);
}

TEST_F(RccTest, PowerOnResetWithAColdOrAWarmBackupDomain) {
  start_lse();
  set(BDCR, RTCSEL_LSE | RTCEN);
  // true stands for a backup domain that kept its supply, so BDCR and the running crystal carry
  // over. false clears both.
  rcc.power_on_reset(true);
  EXPECT_EQ(rd(BDCR), LSEON | LSERDY | RTCSEL_LSE | RTCEN);
  EXPECT_TRUE(rcc.rtc_clock_running());
  rcc.power_on_reset(false);
  EXPECT_EQ(rd(BDCR), 0u);
  EXPECT_FALSE(rcc.lse_ready());
  rcc.power_on_reset(true);  // a live board whose firmware set the RTC up earlier
  EXPECT_EQ(rd(BDCR), LSEON | LSERDY | RTCSEL_LSE | RTCEN);
  EXPECT_TRUE(rcc.rtc_clock_running());
  // None of the three power-on resets goes through the BDRST callback.
  EXPECT_EQ(domain_resets, 0);
}

TEST_F(RccTest, ResetFlagsFollowTheCauseUntilRmvf) {
  // The steps run in sequence on one model, because flags add up across resets. Power-on leaves
  // 0x0C, software adds 0x10 to make 0x1C, and pin adds 0x04, which is already there. Shutdown
  // wake-up goes back to 0x0C.
  const struct {
    const char* cause;
    std::uint32_t flags;
  } steps[] = {
      {"software", 0x1C00'0000},  // SFTRSTF + PINRSTF, on top of the power-on flags
      {"pin", 0x1C00'0000},
      {"shutdown-wakeup", 0x0C00'0000},  // starts afresh, like a power-on
      {"power-on", 0x0C00'0000},
  };
  EXPECT_EQ(rd(CSR) & FLAGS, 0x0C00'0000u);
  for (const auto& s : steps) {
    rcc.set_reset_cause(s.cause);
    rcc.reset();
    EXPECT_EQ(rd(CSR) & FLAGS, s.flags) << s.cause;
  }
  set(CSR, RMVF);
  EXPECT_EQ(rd(CSR) & (FLAGS | RMVF), 0u);
  rcc.set_reset_cause("pin");
  rcc.reset();
  // With the old flags cleared by RMVF, a pin reset shows its own flag alone.
  EXPECT_EQ(rd(CSR) & FLAGS, 0x0400'0000u);
  EXPECT_THROW(rcc.set_reset_cause("brown-out"), std::invalid_argument);
}

TEST_F(RccTest, MsiPllModeLocksToTheLse) {
  set(CR, MSIPLLEN);  // the LSE is not ready: refused
  EXPECT_EQ(rep.errors.size(), 1u);
  EXPECT_EQ(rd(CR) & MSIPLLEN, 0u);
  EXPECT_FALSE(rcc.msi_pll_mode());

  start_lse();
  set(CR, MSIPLLEN);
  EXPECT_TRUE(rcc.msi_pll_mode());
  // The locked frequency is the whole multiple of 32768 Hz below nominal: 4,000,000 / 32768 is
  // about 122.07, and 24,000,000 / 32768 about 732.4.
  EXPECT_EQ(rcc.msi_hz(), 3'997'696u);  // 122 x 32768
  select_msi_range(9);
  EXPECT_EQ(rcc.msi_hz(), 23'986'176u);  // 732 x 32768
  EXPECT_EQ(rcc.sysclk_hz(), 23'986'176u);
  rcc.set_msi_error_ppm(-3000);  // the untrimmed error no longer shows
  EXPECT_EQ(rcc.msi_hz(), 23'986'176u);
  EXPECT_EQ(rep.errors.size(), 1u);

  rcc.reset();  // PLL mode ends with a reset; the LSE runs on
  EXPECT_FALSE(rcc.msi_pll_mode());
  EXPECT_TRUE(rcc.lse_ready());
  // The error set during PLL mode was kept and shows again: range 6 at -3000 ppm is 4,000,000 x
  // 0.997.
  EXPECT_EQ(rcc.msi_hz(), 3'988'000u);
}

TEST_F(RccTest, StopEntryAndExit) {
  start_lse();
  run_on_pll(pllcfgr(1, 1, 40, 2));
  set(CR, HSION);
  // HSI16 has only just been enabled and is still starting, so Stop has to end that start as well.
  rcc.enter_stop();
  EXPECT_EQ(rcc.sysclk_hz(), 0u);
  EXPECT_EQ(rcc.hclk_hz(), 0u);
  EXPECT_EQ(rcc.pclk1_hz(), 0u);
  EXPECT_EQ(rcc.pclk2_hz(), 0u);
  EXPECT_TRUE(rcc.lse_ready());
  rcc.exit_stop();
  EXPECT_STREQ(rcc.sysclk_source(), "MSI");
  // Both the request and the status are back on the MSI, so firmware has to set up the PLL again
  // after Stop.
  EXPECT_EQ(rd(CFGR) & (3u | SWS_MASK), 0u);
  EXPECT_EQ(rd(CR) & (PLLON | PLLRDY | HSION | HSIRDY), 0u);
  EXPECT_EQ(rd(CR) & (MSION | MSIRDY), MSION | MSIRDY);
  EXPECT_EQ(rcc.hclk_hz(), 4'018'000u);
  EXPECT_TRUE(rcc.lse_ready());
}

TEST_F(RccTest, StopExitKeepsTheMsiRangeAndPllMode) {
  start_lse();
  select_msi_range(9);
  set(CR, MSIPLLEN);
  rcc.enter_stop();
  rcc.exit_stop();
  EXPECT_TRUE(rcc.msi_pll_mode());
  // Range 9 locked to the LSE, available straight after the exit with no time advanced.
  EXPECT_EQ(rcc.hclk_hz(), 23'986'176u);
}

TEST_F(RccTest, StopExitOnHsi16WithStopwuck) {
  wr(CFGR, STOPWUCK);
  rcc.enter_stop();
  rcc.exit_stop();
  EXPECT_STREQ(rcc.sysclk_source(), "HSI16");
  // HSI16 was never enabled by a write here. The exit turns it on and has it ready without a wait.
  EXPECT_EQ(rd(CR) & (HSION | HSIRDY), HSION | HSIRDY);
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
}

TEST_F(RccTest, ShutdownStopsAllButTheBackupDomain) {
  start_lse();
  set(BDCR, RTCSEL_LSE | RTCEN);
  run_on_pll(pllcfgr(1, 1, 40, 2));
  rcc.enter_shutdown();
  EXPECT_EQ(rcc.hclk_hz(), 0u);
  // The RTC runs on while HCLK is 0, as its clock comes from the LSE in the backup domain.
  EXPECT_TRUE(rcc.rtc_clock_running());
  // The cause is set before the reset, which then builds the flags from it.
  rcc.set_reset_cause("shutdown-wakeup");
  rcc.reset();
  EXPECT_STREQ(rcc.sysclk_source(), "MSI");
  EXPECT_EQ(rcc.hclk_hz(), 4'018'000u);
  // Back at the reset value, so the PLL that ran before Shutdown is off.
  EXPECT_EQ(rd(CR), 0x63u);
  EXPECT_TRUE(rcc.rtc_clock_running());
}

TEST_F(RccTest, UnmodelledRegistersAndFieldsAreReported) {
  EXPECT_EQ(rd(0x68), 0u);  // AHB1SMENR
  wr(CFGR, 1u << 24);       // MCOSEL
  wr(CCIPR, 1u << 0);       // USART1SEL
  // The read of offset 0x68 counts too, next to the two writes.
  EXPECT_EQ(rep.unmodelled_.size(), 3u);
  EXPECT_TRUE(rep.errors.empty());
}

}  // namespace
}  // namespace bench
