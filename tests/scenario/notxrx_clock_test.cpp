// expe_notxrx on the bench: the system clock each experiment sets up at start-up, the
// 10 ms tick on top of it, and how the loop waits for the press (spinning or sleeping).
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu.h"
#include "support/bench_session.h"

namespace {

using namespace bench;
using bench::test::Session;

// The board's MSI runs off its nominal frequency until it is locked to the LSE.
double untrimmed(double nominal_hz) { return nominal_hz * (1.0 + BoardConfig{}.msi_error_ppm / 1e6); }
// The MSI in PLL mode: the nearest multiple of the 32768 Hz LSE.
constexpr double kMsi24Locked = 732.0 * 32768;  // 23 986 176 Hz
constexpr double kMsi4Locked = 122.0 * 32768;   // 3 997 696 Hz

struct ClockCase {
  int expe;
  const char* source;
  double sysclk_hz;
  int vos_range;
  int flash_ws;
  bool msi_locked;
  std::uint32_t core_clock;  // SystemCoreClock as the firmware computes it
  bool sleeps_while_waiting;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << "expe " << c.expe; }

class ClockPerExperiment : public ::testing::TestWithParam<ClockCase> {};

// Each experiment's clock tree, its tick and its waiting loop, seen on a warm start
// with the experiment number already in backup register 0.
TEST_P(ClockPerExperiment, ClockTickAndWaiting) {
  const ClockCase& c = GetParam();
  Session s("expe_notxrx");
  s.warm(c.expe).run(1500 * kMs);

  Machine& m = s.machine();
  EXPECT_NEAR(static_cast<double>(m.sysclk_hz()), c.sysclk_hz, 2.0);
  EXPECT_EQ(m.vos_range(), c.vos_range);
  EXPECT_EQ(m.flash_wait_states(), c.flash_ws);
  EXPECT_EQ(s.var("SystemCoreClock"), c.core_clock);

  // The trace's last clock event tells the same story.
  const auto clocks = s.events(EventKind::clock);
  ASSERT_FALSE(clocks.empty());
  const ClockEvent& last = clocks.back().clock();
  EXPECT_EQ(last.source, c.source);
  EXPECT_NEAR(static_cast<double>(last.sysclk_hz), c.sysclk_hz, 2.0);
  EXPECT_EQ(last.hclk_hz, last.sysclk_hz);
  EXPECT_EQ(last.flash_ws, c.flash_ws);
  EXPECT_EQ(last.vos_range, c.vos_range);
  EXPECT_TRUE(bench::test::happened_between("the last clock change", clocks.back().t, 0, 1 * kMs))
      << "the clock is set up at start-up, within the first millisecond";
  EXPECT_EQ(last.msi_pll_mode, c.msi_locked);

  // SysTick: reload SystemCoreClock / 100 - 1 on the processor clock, interrupt on,
  // priority 7 in the 4 implemented bits of the SHPR3 SysTick byte.
  Cpu& cpu = m.cpu();
  EXPECT_EQ(cpu.systick().read(0x4, 4), c.core_clock / 100 - 1);
  EXPECT_EQ(cpu.systick().read(0x0, 4) & 7u, 7u) << "ENABLE, TICKINT and CLKSOURCE = processor clock";
  EXPECT_EQ(cpu.nvic().read(0xD20, 4) >> 24, 7u << 4);

  // 10 ms per tick at every clock, off by the clock's own error only; the clock monitor
  // toggles once per tick.
  const double tick = s.tick_seconds();
  EXPECT_NEAR(tick, 0.010, 0.010 * 0.006);
  const auto hz = s.clock_monitor_hz(200 * kMs, s.now());
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 1.0 / (2 * tick), 1e-4 * *hz);
  EXPECT_NEAR(static_cast<double>(s.var("ticks")), 1.5 / tick, 2.0);

  // Waiting: 5 to 8 (and any number above 4) sleep between ticks, 1 to 4 never sleep.
  const auto lp = s.low_power();
  if (!c.sleeps_while_waiting) {
    EXPECT_TRUE(bench::test::none(lp)) << "waiting spins";
  } else {
    const auto waiting = s.low_power(200 * kMs, s.now());
    EXPECT_NEAR(static_cast<double>(waiting.size()), 1.3 / tick, 3.0);
    for (const auto& i : waiting) {
      EXPECT_EQ(i.mode, "sleep");
      if (i.end != kNever) {
        EXPECT_LE(i.end - i.start, static_cast<Picos>(tick * kSec));
      }
    }
  }
  EXPECT_EQ(s.var("blue_mode"), 0);
}

const double k80 = untrimmed(80e6), k24 = untrimmed(24e6);
INSTANTIATE_TEST_SUITE_P(
    notxrx, ClockPerExperiment,
    ::testing::Values(ClockCase{1, "PLL", k80, 1, 4, false, 80000000, false},
                      ClockCase{2, "MSI", k24, 1, 1, false, 24000000, false},
                      ClockCase{3, "MSI", k24, 2, 3, false, 24000000, false},
                      ClockCase{4, "MSI", k24, 2, 3, false, 24000000, false},
                      ClockCase{5, "MSI", kMsi24Locked, 2, 3, true, 24000000, true},
                      ClockCase{6, "MSI", kMsi24Locked, 2, 3, true, 24000000, true},
                      ClockCase{7, "MSI", kMsi24Locked, 2, 3, true, 24000000, true},
                      ClockCase{8, "MSI", kMsi24Locked, 2, 3, true, 24000000, true},
                      // No configuration: the 4 MHz reset clock stays, calibrated all the same.
                      ClockCase{12, "MSI", kMsi4Locked, 1, 0, true, 4000000, true}),
    [](const auto& info) { return "expe" + std::to_string(info.param.expe); });

// The first-boot experiment 1 after a cold start: 80 MHz once the LSE has started.
TEST(notxrxClock, ColdStartRunsExperimentOneAt80MHz) {
  Session s("expe_notxrx");
  s.cold().run(3 * kSec);
  EXPECT_EQ(s.var("expe"), 1);
  EXPECT_NEAR(static_cast<double>(s.machine().sysclk_hz()), k80, 2.0);
  EXPECT_EQ(s.var("SystemCoreClock"), 80000000);
  const auto hz = s.clock_monitor_hz(2500 * kMs, s.now());
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 1.0 / (2 * s.tick_seconds()), 1e-4 * *hz);
}

// SystemClock_Config_24M called as a debugger would, on a board that experiment 3 left in
// range 2: 2 keeps range 2 with 3 wait states; every other value, not only 1, moves to
// range 1, awaits it and sets 1 wait state.
TEST(notxrxClock, Config24MRangeTwoOnlyForTwo) {
  const struct {
    std::uint32_t voltrange;
    int vos_range, flash_ws;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 3}, {3, 1, 1}, {0xFFFF'FFFF, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("SystemClock_Config_24M(" + std::to_string(static_cast<int>(c.voltrange)) + ")");
    Session s("expe_notxrx");
    s.warm(3).run(100 * kMs);
    Machine& m = s.machine();
    ASSERT_EQ(m.vos_range(), 2);
    m.call("SystemClock_Config_24M", {c.voltrange});
    if (c.vos_range == 1) {
      EXPECT_EQ(m.vos_range(), 1) << "returned before the regulator reached range 1";
    }
    s.run(1 * kMs);
    EXPECT_NEAR(static_cast<double>(m.sysclk_hz()), k24, 2.0);
    EXPECT_EQ(m.vos_range(), c.vos_range);
    EXPECT_EQ(m.flash_wait_states(), c.flash_ws);
  }
}

// The press in experiments 2 and 4 locks the MSI to the LSE: the 24 MHz clock becomes
// 732 x 32768 Hz in the same regulator range and flash latency, and the tick follows.
class CalibrationOnPress : public ::testing::TestWithParam<ClockCase> {};

TEST_P(CalibrationOnPress, LocksTheMsiAndKeepsTheRange) {
  const ClockCase& c = GetParam();
  Session s("expe_notxrx");
  s.warm(c.expe).press_in(1 * kSec).run(2500 * kMs);

  const auto before = s.events(EventKind::clock, 0, 1 * kSec);
  ASSERT_FALSE(before.empty());
  EXPECT_FALSE(before.back().clock().msi_pll_mode);
  const auto after = s.events(EventKind::clock, 1 * kSec);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(bench::test::happened_between("the calibration", after[0].t, 1 * kSec, 1 * kSec + 20 * kMs))
      << "in the pass after the tick that saw the press";
  EXPECT_EQ(after[0].clock().source, "MSI");
  EXPECT_EQ(static_cast<double>(after[0].clock().sysclk_hz), kMsi24Locked);
  EXPECT_TRUE(after[0].clock().msi_pll_mode);
  EXPECT_EQ(after[0].clock().flash_ws, c.flash_ws);
  EXPECT_EQ(s.machine().vos_range(), c.vos_range);

  const double tick = s.tick_seconds();
  const auto before_hz = s.clock_monitor_hz(200 * kMs, 1 * kSec);
  const auto after_hz = s.clock_monitor_hz(1100 * kMs, s.now());
  ASSERT_TRUE(before_hz && after_hz) << "the clock monitor stopped";
  EXPECT_NEAR(*before_hz, 1.0 / (2 * 240000 / k24), 1e-4 * 50);
  EXPECT_NEAR(*after_hz, 1.0 / (2 * tick), 1e-4 * 50);
  EXPECT_EQ(s.var("SystemCoreClock"), 24000000) << "nothing recomputes it after the calibration";
}

INSTANTIATE_TEST_SUITE_P(notxrx, CalibrationOnPress,
                         ::testing::Values(ClockCase{2, "MSI", k24, 1, 1, false, 24000000, false},
                                           ClockCase{4, "MSI", k24, 2, 3, false, 24000000, false}),
                         [](const auto& info) { return "expe" + std::to_string(info.param.expe); });

}  // namespace
