// expe_notxrx on the bench: each experiment's action after the press and how it ends.
// 1 and 3 sleep between ticks for good; 2 and 4 calibrate and go back to waiting; 5, 6
// and 7 enter Stop 0, 1 or 2 until the RTC wakes the chip 8 s after arming, the tick
// resuming in phase; 8 shuts down and the RTC restarts the chip in experiment 8.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cpu/cpu.h"
#include "mcu/exti.h"
#include "mcu/gpio.h"
#include "mcu/rtc.h"
#include "support/bench_session.h"

namespace {

using namespace bench;
using bench::test::Session;

double tick_seconds(Session& s) {
  const std::uint32_t reload = s.machine().cpu().systick().read(0x4, 4);
  return (reload + 1.0) / static_cast<double>(s.machine().sysclk_hz());
}

double seconds(Picos t) { return static_cast<double>(t) / kSec; }

std::vector<Interval> intervals_of(Session& s, const std::string& mode, Picos from = 0, Picos to = kNever) {
  std::vector<Interval> out;
  for (const auto& i : s.low_power(from, to))
    if (i.mode == mode) out.push_back(i);
  return out;
}

// The RTC wake-up fires on the (delay + 1)-th edge of its 1 Hz clock after arming: the
// first period after an arming lasts between 7 and 8 s, depending on the clock's phase.
void expect_first_wakeup_period(Picos armed, Picos woke) {
  EXPECT_GT(woke - armed, 7 * kSec - 1 * kMs);
  EXPECT_LE(woke - armed, 8 * kSec + 1 * kMs);
}

constexpr int kRtcWakeupIrq = 3;

// Experiments 1 and 3: after the press the core sleeps between ticks for good, the tick
// goes on (LED included) with the clock monitor low, and further presses change nothing.
class SleepAfterPress : public ::testing::TestWithParam<int> {};

TEST_P(SleepAfterPress, TickGoesOnAndPressesChangeNothing) {
  const int expe = GetParam();
  Session s("expe_notxrx");
  s.warm(expe).press_in(1 * kSec).press_in(3 * kSec).run(5 * kSec);
  const double tick = tick_seconds(s);

  EXPECT_TRUE(s.low_power(0, 1 * kSec).empty()) << "waiting spins";
  for (Picos from : {1020 * kMs, 3020 * kMs}) {
    const Picos to = from + 1980 * kMs;
    const auto lp = s.low_power(from, to);
    EXPECT_NEAR(static_cast<double>(lp.size()), seconds(to - from) / tick, 3.0) << "one sleep per tick after " << seconds(from);
    for (const auto& i : lp) {
      EXPECT_EQ(i.mode, "sleep");
      if (i.end != kNever) {
        EXPECT_LT(i.end - i.start, static_cast<Picos>(tick * kSec));
      }
    }
  }
  EXPECT_EQ(s.var("blue_mode"), 1);
  EXPECT_NEAR(static_cast<double>(s.var("ticks")), 5.0 / tick, 2.0);
  EXPECT_TRUE(edges(s.machine().log(), "PC10", 1020 * kMs).empty()) << "the clock monitor stays low";
  const auto flashes = s.led_flashes(1 * kSec);
  ASSERT_EQ(flashes.size(), 2u);
  for (const auto& f : flashes) EXPECT_NEAR(seconds(f.length), expe * 5 * tick, 1e-4);
  EXPECT_NEAR(seconds(flashes[1].start - flashes[0].start), 200 * tick, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(notxrx, SleepAfterPress, ::testing::Values(1, 3),
                         [](const auto& info) { return "expe" + std::to_string(info.param); });

// Experiments 2 and 4 never sleep: each press calibrates and the loop spins again with
// the clock monitor toggling.
class CalibrateAndSpin : public ::testing::TestWithParam<int> {};

TEST_P(CalibrateAndSpin, NeverSleepsAndKeepsWaiting) {
  Session s("expe_notxrx");
  s.warm(GetParam()).press_in(1 * kSec).press_in(2 * kSec).run(3 * kSec);
  EXPECT_TRUE(s.low_power().empty());
  EXPECT_TRUE(s.events(EventKind::mode, 1 * kMs).empty());
  EXPECT_EQ(s.var("blue_mode"), 0);
  const auto hz = s.clock_monitor_hz(2300 * kMs, s.now());
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 1.0 / (2 * tick_seconds(s)), 0.01);
}

INSTANTIATE_TEST_SUITE_P(notxrx, CalibrateAndSpin, ::testing::Values(2, 4),
                         [](const auto& info) { return "expe" + std::to_string(info.param); });

struct StopCase {
  int expe;
  ChipMode chip_mode;
  const char* mode;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << "expe " << c.expe; }

class StopUntilWakeup : public ::testing::TestWithParam<StopCase> {};

// Experiments 5 to 7: Stop for about 8 s with the tick frozen, then waiting again in
// phase; a second press starts a second Stop period.
TEST_P(StopUntilWakeup, TickPausesAndResumesInPhase) {
  const StopCase& c = GetParam();
  Session s("expe_notxrx");
  Machine& m = s.machine();
  const Picos press = 2500 * kMs;
  s.warm(c.expe).press_in(press).run(press - 100 * kMs);
  const double tick = tick_seconds(s);  // while the clock runs
  s.run(200 * kMs);

  // In Stop: nothing runs, ticks does not advance, the clock monitor stays low.
  ASSERT_EQ(m.mode(), c.chip_mode);
  const auto frozen = s.var("ticks");
  EXPECT_NEAR(static_cast<double>(frozen), seconds(press) / tick, 2.0);
  EXPECT_EQ(m.cpu().nvic().priority(16 + kRtcWakeupIrq), 1 << 4) << "RTC wake-up at priority 1";
  EXPECT_TRUE(m.cpu().nvic().enabled(16 + kRtcWakeupIrq));
  s.run(5 * kSec);
  ASSERT_EQ(m.mode(), c.chip_mode);
  EXPECT_EQ(s.var("ticks"), frozen);
  EXPECT_FALSE(m.pin('C', 10));

  s.run(5 * kSec);
  auto stops = intervals_of(s, c.mode);
  ASSERT_EQ(stops.size(), 1u);
  const Interval first = stops[0];
  EXPECT_GE(first.start, press);
  EXPECT_LT(first.start, press + 20 * kMs) << "Stop follows the tick that saw the press";
  expect_first_wakeup_period(first.start, first.end);
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_TRUE(m.rtc().wakeup_flag()) << "the handler acknowledges only the EXTI line";
  // Waiting again: sleeping between ticks, clock monitor toggling.
  const auto waiting = s.low_power(first.end + 50 * kMs, s.now());
  EXPECT_NEAR(static_cast<double>(waiting.size()), seconds(s.now() - first.end - 50 * kMs) / tick, 3.0);
  for (const auto& i : waiting) EXPECT_EQ(i.mode, "sleep");
  const auto hz = s.clock_monitor_hz(first.end + 50 * kMs, s.now());
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 1.0 / (2 * tick), 1e-3);

  // The LED rhythm is shifted by exactly the time spent in Stop.
  const auto flashes = s.led_flashes();
  ASSERT_GE(flashes.size(), 2u);
  EXPECT_LT(flashes[0].start, press);
  EXPECT_GT(flashes[1].start, first.end);
  EXPECT_NEAR(seconds(flashes[1].start - flashes[0].start), 200 * tick + seconds(first.end - first.start), 50e-6);
  EXPECT_NEAR(seconds(flashes[1].length), c.expe * 5 * tick, 50e-6);

  // A second press, a second Stop period.
  const Picos second_press = s.now();
  s.press_in(0).run(9 * kSec);
  stops = intervals_of(s, c.mode);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_GE(stops[1].start, second_press);
  EXPECT_LT(stops[1].start, second_press + 20 * kMs);
  expect_first_wakeup_period(stops[1].start, stops[1].end);
  EXPECT_EQ(s.var("blue_mode"), 0);

  // Over the whole run the tick counted only the time out of Stop.
  const Picos stopped = (stops[0].end - stops[0].start) + (stops[1].end - stops[1].start);
  EXPECT_NEAR(static_cast<double>(s.var("ticks")), seconds(s.now() - stopped) / tick, 3.0);
  EXPECT_TRUE(s.events(EventKind::reset, 1).empty());
  EXPECT_TRUE(s.events(EventKind::backup).empty());
}

INSTANTIATE_TEST_SUITE_P(notxrx, StopUntilWakeup,
                         ::testing::Values(StopCase{5, ChipMode::Stop0, "stop0"}, StopCase{6, ChipMode::Stop1, "stop1"},
                                           StopCase{7, ChipMode::Stop2, "stop2"}),
                         [](const auto& info) { return "expe" + std::to_string(info.param.expe); });

// An interrupt already pending at the WFI of the Stop entry: the transceiver's line (PB0,
// EXTI line 0) falls within the very last instructions before it, too late for the core
// to take it first. The chip does not enter Stop, the line's handler runs, the WFI
// returns at once and the loop clears the press: it waits again, sleeping between ticks
// with the clock monitor toggling, and the next press enters Stop for its 8 s.
TEST(notxrxLowPower, InterruptPendingAtTheStopEntryClearsThePress) {
  BoardConfig config;
  config.transceiver_fitted = false;  // PB0 is the test's to drive
  const Picos press = 1 * kSec;

  // The instant of the WFI, on a run left alone.
  Picos wfi = 0;
  {
    Session probe("expe_notxrx", config);
    probe.warm(6).press_in(press).run(2 * kSec);
    const auto stops = intervals_of(probe, "stop1");
    ASSERT_EQ(stops.size(), 1u);
    wfi = stops[0].start;
  }

  Session s("expe_notxrx", config);
  Machine& m = s.machine();
  s.warm(6).press_in(press);
  m.scheduler().at(wfi - 1, [&m] { m.gpio('B').drive_input(0, false); });
  m.scheduler().at(wfi + 1 * kMs, [&m] { m.gpio('B').drive_input(0, std::nullopt); });
  s.run(3 * kSec);

  EXPECT_TRUE(intervals_of(s, "stop1").empty()) << "Stop entered with line 0 pending";
  EXPECT_FALSE(m.exti().pending(0)) << "the line's handler acknowledged it";
  EXPECT_EQ(s.var("blue_mode"), 0);
  const double tick = tick_seconds(s);
  const auto waiting = s.low_power(wfi + 50 * kMs, s.now());
  ASSERT_FALSE(waiting.empty());
  for (const auto& i : waiting) EXPECT_EQ(i.mode, "sleep");
  const auto hz = s.clock_monitor_hz(wfi + 50 * kMs, s.now());
  ASSERT_TRUE(hz);
  EXPECT_NEAR(*hz, 1.0 / (2 * tick), 1e-3);

  const Picos second_press = s.now();
  s.press_in(0).run(9 * kSec);
  const auto stops = intervals_of(s, "stop1");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_LT(stops[0].start, second_press + 20 * kMs);
  expect_first_wakeup_period(stops[0].start, stops[0].end);
}

// Experiment 8: Shutdown, and 8 s later the RTC restarts the chip, in experiment 8 again
// and waiting; backup register 0 still holds 8 and register 1 is untouched. The restarted
// run shuts down again on the next press.
TEST(notxrxLowPower, ShutdownRestartsInExperimentEight) {
  Session s("expe_notxrx");
  Machine& m = s.machine();
  const Picos press = 2500 * kMs;
  s.warm(8, 37).press_in(press).run(13 * kSec);

  auto shutdowns = intervals_of(s, "shutdown");
  ASSERT_EQ(shutdowns.size(), 1u);
  EXPECT_GE(shutdowns[0].start, press);
  EXPECT_LT(shutdowns[0].start, press + 20 * kMs);
  auto resets = s.events(EventKind::reset);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[1].reset().cause, "shutdown-wakeup");
  EXPECT_EQ(shutdowns[0].end, resets[1].t);
  expect_first_wakeup_period(shutdowns[0].start, resets[1].t);

  const Picos restart = resets[1].t;
  EXPECT_EQ(s.var("expe"), 8);
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_EQ(s.backup(0), 8u);
  EXPECT_EQ(s.backup(1), 37u);
  EXPECT_TRUE(s.events(EventKind::backup).empty());
  EXPECT_EQ(m.sysclk_hz(), 732u * 32768);
  EXPECT_EQ(m.vos_range(), 2);
  EXPECT_TRUE(m.rtc().wakeup_flag()) << "the timer's flag stays set until the next arming";
  const double tick = tick_seconds(s);
  EXPECT_NEAR(static_cast<double>(s.var("ticks")), seconds(s.now() - restart) / tick, 2.0) << "ticks start again from 0";
  const auto waiting = s.low_power(restart + 50 * kMs, s.now());
  ASSERT_FALSE(waiting.empty());
  for (const auto& i : waiting) EXPECT_EQ(i.mode, "sleep");
  EXPECT_TRUE(s.clock_monitor_hz(restart + 50 * kMs, s.now()));
  const auto flashes = s.led_flashes(restart);
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_NEAR(seconds(flashes[0].start - restart), 200 * tick, 1e-3);
  EXPECT_NEAR(seconds(flashes[0].length), 40 * tick, 1e-4);

  const Picos second_press = s.now();
  s.press_in(0).run(9 * kSec);
  shutdowns = intervals_of(s, "shutdown");
  ASSERT_EQ(shutdowns.size(), 2u);
  resets = s.events(EventKind::reset);
  ASSERT_EQ(resets.size(), 3u);
  EXPECT_EQ(resets[2].reset().cause, "shutdown-wakeup");
  EXPECT_LT(shutdowns[1].start, second_press + 20 * kMs);
  expect_first_wakeup_period(shutdowns[1].start, resets[2].t);
  EXPECT_EQ(s.var("expe"), 8);
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_TRUE(s.events(EventKind::backup).empty());
}

// The wake-up timer armed with `delay` fires delay + 1 s later: the first period after an
// arming ends on the (delay + 1)-th edge of the 1 Hz clock, and an arming just after an
// edge lasts the full delay + 1 s. Armed through the firmware's own routine while
// experiment 6 waits.
TEST(notxrxLowPower, WakeupTimerPeriodIsDelayPlusOneSecond) {
  std::vector<Picos> rises;  // outlives the board that reports into it
  Session s("expe_notxrx");
  Machine& m = s.machine();
  auto board_wiring = m.rtc().on_wakeup_signal;
  m.rtc().on_wakeup_signal = [&](bool level) {
    if (level) rises.push_back(m.now());
    board_wiring(level);
  };
  s.warm(6).run(500 * kMs);

  const auto arm_and_wait = [&](int delay) {
    const Picos armed = m.now();
    const std::size_t before = rises.size();
    m.call("RTC_wakeup_init_from_stop", {static_cast<std::uint32_t>(delay)});
    while (rises.size() == before && m.now() < armed + (delay + 2) * kSec) s.run(1 * kMs);
    EXPECT_EQ(rises.size(), before + 1) << "delay " << delay;
    return std::pair{armed, rises.empty() ? kNever : rises.back()};
  };

  for (int delay : {0, 1, 3}) {
    const auto [armed, fired] = arm_and_wait(delay);
    EXPECT_GT(fired - armed, delay * kSec) << "delay " << delay;
    EXPECT_LE(fired - armed, (delay + 1) * kSec) << "delay " << delay;
    // Re-armed 1 ms after the edge that fired: a whole period from that edge.
    s.run(1 * kMs);
    const auto [rearmed, next] = arm_and_wait(delay);
    EXPECT_EQ(next - fired, (delay + 1) * kSec) << "delay " << delay;
    EXPECT_TRUE(m.rtc().wakeup_flag());
  }
  // The wake-up interrupts on the way changed nothing for the waiting experiment.
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_TRUE(s.clock_monitor_hz(s.now() - 500 * kMs, s.now()));
  EXPECT_TRUE(s.events(EventKind::reset, 1).empty());
}

}  // namespace
