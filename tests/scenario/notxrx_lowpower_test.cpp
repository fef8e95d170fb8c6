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
#include "support/wakeup.h"

namespace {

using namespace bench;
using bench::test::happened_between;
using bench::test::lasted_about;
using bench::test::none;
using bench::test::Session;
using bench::test::woke_by_the_rtc;

double seconds(Picos t) { return static_cast<double>(t) / kSec; }

std::vector<Interval> intervals_of(Session& s, const std::string& mode, Picos from = 0, Picos to = kNever) {
  std::vector<Interval> out;
  for (const auto& i : s.low_power(from, to))
    if (i.mode == mode) out.push_back(i);
  return out;
}

constexpr int kRtcWakeupIrq = 3;

// Experiments 1 and 3: after the press the core sleeps between ticks for good, the tick
// goes on (LED included) with the clock monitor low, and further presses change nothing.
class SleepAfterPress : public ::testing::TestWithParam<int> {};

TEST_P(SleepAfterPress, TickGoesOnAndPressesChangeNothing) {
  const int expe = GetParam();
  Session s("expe_notxrx");
  s.warm(expe).press_in(1 * kSec).press_in(3 * kSec).run(5 * kSec);
  const double tick = s.tick_seconds();

  EXPECT_TRUE(none(s.low_power(0, 1 * kSec))) << "waiting spins";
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
  EXPECT_TRUE(none(edges(s.machine().log(), "PC10", 1020 * kMs))) << "the clock monitor stays low";
  const auto flashes = s.led_flashes(1 * kSec);
  ASSERT_EQ(flashes.size(), 2u);
  for (const auto& f : flashes) EXPECT_TRUE(lasted_about("the LED flash", f, expe * 5 * tick, 1e-4));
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
  EXPECT_TRUE(none(s.low_power()));
  EXPECT_TRUE(none(s.events(EventKind::mode, 1 * kMs)));
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_TRUE(s.clock_monitor_at_tick_rate(2300 * kMs, s.now()));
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
  const double tick = s.tick_seconds();  // while the clock runs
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
  EXPECT_TRUE(happened_between("the Stop", first.start, press, press + 20 * kMs)) << "it follows the tick that saw the press";
  ASSERT_TRUE(woke_by_the_rtc("the Stop", first.start, first.end));
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_TRUE(m.rtc().wakeup_flag()) << "the handler acknowledges only the EXTI line";
  // Waiting again: sleeping between ticks, clock monitor toggling.
  const auto waiting = s.low_power(first.end + 50 * kMs, s.now());
  EXPECT_NEAR(static_cast<double>(waiting.size()), seconds(s.now() - first.end - 50 * kMs) / tick, 3.0);
  for (const auto& i : waiting) EXPECT_EQ(i.mode, "sleep");
  EXPECT_TRUE(s.clock_monitor_at_tick_rate(first.end + 50 * kMs, s.now()));

  // The LED rhythm is shifted by exactly the time spent in Stop.
  const auto flashes = s.led_flashes();
  ASSERT_GE(flashes.size(), 2u);
  EXPECT_TRUE(happened_between("the flash before the Stop", flashes[0].start, 0, press));
  EXPECT_TRUE(happened_between("the flash after the Stop", flashes[1].start, first.end, s.now()));
  EXPECT_NEAR(seconds(flashes[1].start - flashes[0].start), 200 * tick + seconds(first.end - first.start), 50e-6);
  EXPECT_TRUE(lasted_about("the LED flash after the Stop", flashes[1], c.expe * 5 * tick, 50e-6));

  // A second press, a second Stop period.
  const Picos second_press = s.now();
  s.press_in(0).run(9 * kSec);
  stops = intervals_of(s, c.mode);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_TRUE(happened_between("the second Stop", stops[1].start, second_press, second_press + 20 * kMs));
  EXPECT_TRUE(woke_by_the_rtc("the second Stop", stops[1].start, stops[1].end));
  EXPECT_EQ(s.var("blue_mode"), 0);

  // Over the whole run the tick counted only the time out of Stop.
  const Picos stopped = (stops[0].end - stops[0].start) + (stops[1].end - stops[1].start);
  EXPECT_NEAR(static_cast<double>(s.var("ticks")), seconds(s.now() - stopped) / tick, 3.0);
  EXPECT_TRUE(none(s.events(EventKind::reset, 1)));
  EXPECT_TRUE(none(s.events(EventKind::backup)));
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

  EXPECT_TRUE(none(intervals_of(s, "stop1"))) << "Stop entered with line 0 pending";
  EXPECT_FALSE(m.exti().pending(0)) << "the line's handler acknowledged it";
  EXPECT_EQ(s.var("blue_mode"), 0);
  const auto waiting = s.low_power(wfi + 50 * kMs, s.now());
  ASSERT_FALSE(waiting.empty());
  for (const auto& i : waiting) EXPECT_EQ(i.mode, "sleep");
  EXPECT_TRUE(s.clock_monitor_at_tick_rate(wfi + 50 * kMs, s.now()));

  const Picos second_press = s.now();
  s.press_in(0).run(9 * kSec);
  const auto stops = intervals_of(s, "stop1");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_TRUE(happened_between("the Stop", stops[0].start, second_press, second_press + 20 * kMs));
  EXPECT_TRUE(woke_by_the_rtc("the Stop", stops[0].start, stops[0].end));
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
  EXPECT_TRUE(happened_between("the Shutdown", shutdowns[0].start, press, press + 20 * kMs));
  auto resets = s.events(EventKind::reset);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[1].reset().cause, "shutdown-wakeup");
  EXPECT_EQ(shutdowns[0].end, resets[1].t);
  EXPECT_TRUE(woke_by_the_rtc("the Shutdown", shutdowns[0].start, resets[1].t));

  const Picos restart = resets[1].t;
  EXPECT_EQ(s.var("expe"), 8);
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_EQ(s.backup(0), 8u);
  EXPECT_EQ(s.backup(1), 37u);
  EXPECT_TRUE(none(s.events(EventKind::backup)));
  EXPECT_EQ(m.sysclk_hz(), 732u * 32768);
  EXPECT_EQ(m.vos_range(), 2);
  EXPECT_TRUE(m.rtc().wakeup_flag()) << "the timer's flag stays set until the next arming";
  const double tick = s.tick_seconds();
  EXPECT_NEAR(static_cast<double>(s.var("ticks")), seconds(s.now() - restart) / tick, 2.0) << "ticks start again from 0";
  const auto waiting = s.low_power(restart + 50 * kMs, s.now());
  ASSERT_FALSE(waiting.empty());
  for (const auto& i : waiting) EXPECT_EQ(i.mode, "sleep");
  EXPECT_TRUE(s.clock_monitor_at_tick_rate(restart + 50 * kMs, s.now()));
  const auto flashes = s.led_flashes(restart);
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_NEAR(seconds(flashes[0].start - restart), 200 * tick, 1e-3);
  EXPECT_TRUE(lasted_about("the LED flash", flashes[0], 40 * tick, 1e-4));

  const Picos second_press = s.now();
  s.press_in(0).run(9 * kSec);
  shutdowns = intervals_of(s, "shutdown");
  ASSERT_EQ(shutdowns.size(), 2u);
  resets = s.events(EventKind::reset);
  ASSERT_EQ(resets.size(), 3u);
  EXPECT_EQ(resets[2].reset().cause, "shutdown-wakeup");
  EXPECT_TRUE(happened_between("the second Shutdown", shutdowns[1].start, second_press, second_press + 20 * kMs));
  EXPECT_TRUE(woke_by_the_rtc("the second Shutdown", shutdowns[1].start, resets[2].t));
  EXPECT_EQ(s.var("expe"), 8);
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_TRUE(none(s.events(EventKind::backup)));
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
    const std::string what = "the wake-up armed with delay " + std::to_string(delay);
    const auto [armed, fired] = arm_and_wait(delay);
    EXPECT_TRUE(bench::test::lasted_between(what, armed, fired, delay * kSec + 1, (delay + 1) * kSec));
    // Re-armed 1 ms after the edge that fired: a whole period from that edge.
    s.run(1 * kMs);
    const auto [rearmed, next] = arm_and_wait(delay);
    EXPECT_TRUE(bench::test::lasted_between(what + ", re-armed", fired, next, (delay + 1) * kSec, (delay + 1) * kSec));
    EXPECT_TRUE(m.rtc().wakeup_flag());
  }
  // The wake-up interrupts on the way changed nothing for the waiting experiment.
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_TRUE(s.clock_monitor_at_tick_rate(s.now() - 500 * kMs, s.now()));
  EXPECT_TRUE(none(s.events(EventKind::reset, 1)));
}

}  // namespace
