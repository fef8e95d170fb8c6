// The exercise build expe_template on the bench, and the images without radio code
// flashed over a board whose backup domain another image has been using.
//
// The template's RTC_init does nothing: the power controller's interface clock is still
// off when the clock configuration writes the regulator range, the experiment number is
// whatever the backup domain holds, and the Stop experiments never return to waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "radio/station.h"
#include "support/bench_session.h"
#include "support/wakeup.h"

namespace bench::test {
namespace {

// The tick as the board runs it now, in picoseconds.
Picos tick_of(Session& s) { return static_cast<Picos>(s.tick_seconds() * kSec); }

std::vector<Event> diags(const Session& s, const std::string& level, Picos from = 0) {
  std::vector<Event> out;
  for (const auto& e : s.events(EventKind::diag, from))
    if (diag_level_name(e.diag().level) == level) out.push_back(e);
  return out;
}

std::vector<Edge> rising(Session& s, const std::string& pin, Picos from = 0, Picos to = kNever) {
  std::vector<Edge> out;
  for (const auto& e : edges(s.machine().log(), pin, from, to))
    if (e.level) out.push_back(e);
  return out;
}

// A run is clean when the firmware never misused the hardware (strict mode would have
// stopped it) and hit nothing the bench does not model.
void expect_clean(const Session& s) {
  for (const auto& e : diags(s, "guest-error")) ADD_FAILURE() << event_json(e).dump();
  for (const auto& e : diags(s, "unmodelled")) ADD_FAILURE() << event_json(e).dump();
}

// A freshly powered board: register 0 reads 0, so no experiment. The reset clock stays,
// the loop spins, the LED lit at tick 200 never goes out, the clock monitor toggles until
// the first press and stays low afterwards; nothing else happens.
TEST(Template, FreshBoardOnlyLightsTheLedAndTogglesTheMonitorUntilThePress) {
  Session s("expe_template");
  s.cold().press_in(4 * kSec).run(10 * kSec);
  expect_clean(s);

  EXPECT_EQ(s.var("expe"), 0);
  EXPECT_EQ(s.var("blue_mode"), 1);
  EXPECT_EQ(s.backup(0), 0u);
  EXPECT_TRUE(bench::test::none(s.events(EventKind::backup))) << "the template never writes a backup register";
  EXPECT_EQ(s.events(EventKind::reset).size(), 1u);

  // No clock configuration: the 4 MHz MSI of reset, range 1, no wait states.
  const auto clocks = s.events(EventKind::clock);
  ASSERT_EQ(clocks.size(), 1u);
  EXPECT_NEAR(static_cast<double>(clocks[0].clock().sysclk_hz), 4.018e6, 1e3);
  EXPECT_EQ(s.machine().sysclk_hz(), clocks[0].clock().sysclk_hz);
  EXPECT_TRUE(bench::test::none(s.low_power())) << "with no experiment the loop never sleeps";

  const Picos tick = tick_of(s);
  const auto flashes = s.led_flashes();
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_TRUE(bench::test::happened_between("the LED lit", flashes[0].start, 200 * tick - 2 * kMs, 200 * tick + 2 * kMs));
  EXPECT_EQ(flashes[0].length, kNever) << "the LED stays lit";

  EXPECT_TRUE(s.clock_monitor_at_tick_rate(100 * kMs, 3900 * kMs));
  EXPECT_TRUE(bench::test::none(rising(s, "PC10", 4 * kSec + tick))) << "the monitor stops at the press";
  EXPECT_FALSE(s.machine().pin('C', 10));

  // No radio, no console.
  EXPECT_TRUE(bench::test::none(s.events(EventKind::spi)));
  EXPECT_TRUE(bench::test::none(s.events(EventKind::uart)));
  EXPECT_TRUE(bench::test::none(s.events(EventKind::radio)));
}

// The clock configuration writes the regulator range while the power controller's
// interface clock is still off: the writes are ignored and the range stays 1, which runs
// 24 MHz as well. The bench reports such accesses as notices, not as misuse.
struct PwrOffCase {
  int expe;
  int flash_ws;  // as the configuration leaves it
};

void PrintTo(const PwrOffCase& c, std::ostream* os) { *os << "experiment " << c.expe; }

class TemplatePwrClockOff : public ::testing::TestWithParam<PwrOffCase> {};

TEST_P(TemplatePwrClockOff, RangeStaysOneAndTheRunIsClean) {
  const PwrOffCase& c = GetParam();
  Session s("expe_template");
  s.warm(c.expe).run(3 * kSec);
  expect_clean(s);

  EXPECT_EQ(s.var("expe"), c.expe);
  EXPECT_EQ(s.machine().vos_range(), 1);
  for (const auto& e : s.events(EventKind::clock)) EXPECT_EQ(e.clock().vos_range, 1) << event_json(e).dump();
  EXPECT_NEAR(static_cast<double>(s.machine().sysclk_hz()), 24.108e6, 1e4);
  EXPECT_EQ(s.machine().flash_wait_states(), c.flash_ws);

  bool pwr_notice = false;
  for (const auto& e : diags(s, "notice")) {
    const std::string& text = e.diag().text;
    pwr_notice |= text.find("PWR") != std::string::npos && text.find("bus clock off") != std::string::npos;
  }
  EXPECT_TRUE(pwr_notice) << "the range write went through with the PWR clock off";

  // It goes on as the experiment says: the LED flash tells the number.
  const auto flashes = s.led_flashes();
  ASSERT_FALSE(flashes.empty());
  EXPECT_TRUE(bench::test::lasted_about("the LED flash", flashes[0], 5.0 * c.expe * s.tick_seconds(), 2e-3));
}

INSTANTIATE_TEST_SUITE_P(Template, TemplatePwrClockOff,
                         ::testing::Values(PwrOffCase{2, 1},    // range 1 asked, VOSF polled
                                           PwrOffCase{3, 3}),   // range 2 asked
                         [](const auto& info) { return "Experiment" + std::to_string(info.param.expe); });

// No button advance in the template: a button held through the reset leaves the
// experiment as it is, and since old_blue starts at 0 the first tick takes the held
// button for a press, so the action (Sleep for experiment 3) begins at once.
TEST(Template, ButtonHeldThroughTheResetStartsTheActionAtOnce) {
  Session s("expe_template");
  s.warm(3).holding_button(kSec).run(5 * kSec);
  expect_clean(s);

  EXPECT_EQ(s.var("expe"), 3);
  EXPECT_EQ(s.backup(0), 3u);
  EXPECT_TRUE(bench::test::none(s.events(EventKind::backup)));
  EXPECT_EQ(s.var("blue_mode"), 1);

  const Picos tick = tick_of(s);
  const auto sleeps = s.low_power();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front().mode, "sleep");
  EXPECT_TRUE(bench::test::happened_between("the first Sleep", sleeps.front().start, 0, 2 * tick))
      << "Sleep begins with the first tick";
  for (const auto& i : sleeps) EXPECT_EQ(i.mode, "sleep");
  EXPECT_TRUE(bench::test::none(rising(s, "PC10"))) << "the first tick already sees the press";

  // The LED still tells experiment 3.
  const auto flashes = s.led_flashes();
  ASSERT_EQ(flashes.size(), 2u);
  for (const auto& f : flashes) EXPECT_TRUE(bench::test::lasted_about("the LED flash", f, 15.0 * s.tick_seconds(), 2e-3));
}

// Experiment 6 with the RTC left running by another image: after the press the chip
// stays in Stop 1, waking every 8 s only to re-arm the timer and stop again; the tick
// barely runs, the monitor stays low, and a further press changes nothing.
TEST(Template, Experiment6StaysInStop1UntilAReset) {
  Session s("expe_template");
  s.warm(6).press_in(3 * kSec).run(12 * kSec);
  expect_clean(s);
  ASSERT_FALSE(s.low_power(3 * kSec).empty());

  // Hold a further press across the second wake-up.
  const auto first = s.low_power(3 * kSec);
  const auto stop1 = [&] {
    for (const auto& i : first)
      if (i.mode == "stop1") return i;
    return Interval{};
  }();
  ASSERT_EQ(stop1.mode, "stop1");
  const std::int64_t ticks_in_stop = s.var("ticks");
  s.machine().click_at(stop1.end + 7 * kSec, 2 * kSec);
  s.run(stop1.end + 3 * 8 * kSec + kSec - s.now());
  expect_clean(s);

  const auto after = s.low_power(stop1.start);
  std::vector<Interval> stops;
  for (const auto& i : after) {
    EXPECT_EQ(i.mode, "stop1") << bench::test::describe(i);
    if (i.mode == "stop1") stops.push_back(i);
  }
  ASSERT_GE(stops.size(), 4u);
  const Picos tick = 10 * kMs;  // at most, whichever clock runs
  EXPECT_TRUE(bench::test::happened_between("Stop 1", stops[0].start, 3 * kSec, 3 * kSec + 2 * tick))
      << "Stop 1 right after the press";
  EXPECT_TRUE(bench::test::woke_by_the_rtc("the first Stop 1", stops[0].start, stops[0].end));
  for (std::size_t i = 1; i < stops.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(bench::test::lasted_between("wake-up " + n, stops[i - 1].end, stops[i].start, 0, kMs)) << "a short one";
    if (stops[i].end != kNever) {
      EXPECT_TRUE(bench::test::lasted_between("wake-up period " + n, stops[i - 1].end, stops[i].end,
                                              8 * bench::test::kCalendarSecond - 5 * kMs,
                                              8 * bench::test::kCalendarSecond + 5 * kMs));
    }
  }

  EXPECT_EQ(s.var("expe"), 6);
  EXPECT_EQ(s.var("blue_mode"), 1);
  EXPECT_LE(s.var("ticks") - ticks_in_stop, static_cast<std::int64_t>(stops.size()))
      << "the tick runs only in the short wake-ups";
  EXPECT_TRUE(bench::test::none(rising(s, "PC10", stops[0].start)));
  EXPECT_FALSE(s.machine().pin('C', 10));
  EXPECT_TRUE(bench::test::none(rising(s, "PB13", stops[0].start))) << "no LED flash after the press";
  EXPECT_EQ(s.machine().vos_range(), 1);
}

// A count left in backup register 1 by expe_txrx survives images that never touch it,
// through their start, the press and a Shutdown in experiment 8 with its restart. The
// template's experiment 8 behaves as that of expe_notxrx: Shutdown, then a new start in
// experiment 8 about 8 s later.
class SwappedOnALiveDomain : public ::testing::TestWithParam<const char*> {};

TEST_P(SwappedOnALiveDomain, FrameCountSurvivesAndExperiment8Restarts) {
  Session s("expe_txrx");
  s.warm(8, 35).run(5 * kSec);  // frames at 2 s and 4 s
  ASSERT_EQ(s.backup(1), 37u);
  ASSERT_EQ(s.machine().station()->frames().size(), 2u);

  const Picos swap = s.now();
  s.machine().swap_image_at(swap, image(GetParam()));
  s.press_in(3 * kSec).run(20 * kSec);
  expect_clean(s);
  const Picos press = swap + 3 * kSec;

  EXPECT_EQ(s.backup(1), 37u);
  EXPECT_EQ(s.backup(0), 8u);
  EXPECT_TRUE(bench::test::none(s.events(EventKind::backup, swap))) << "no backup register written after the swap";
  // GPIO_init drives CSN low as in every image; without radio code no byte is ever sent.
  for (const auto& e : s.events(EventKind::spi, swap)) EXPECT_TRUE(e.spi().mosi.empty()) << event_json(e).dump();
  EXPECT_TRUE(bench::test::none(s.events(EventKind::uart, swap)));

  const auto resets = s.events(EventKind::reset, swap);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].reset().cause, "pin");
  EXPECT_EQ(resets[1].reset().cause, "shutdown-wakeup");

  Interval shutdown{};
  for (const auto& i : s.low_power(swap))
    if (i.mode == "shutdown") shutdown = i;
  ASSERT_EQ(shutdown.mode, "shutdown");
  EXPECT_TRUE(bench::test::happened_between("the Shutdown", shutdown.start, press, press + 20 * kMs));
  EXPECT_TRUE(bench::test::woke_by_the_rtc("the Shutdown", shutdown.start, shutdown.end));
  EXPECT_EQ(resets[1].t, shutdown.end);

  // The new start: experiment 8 again, waiting (sleeping between ticks), the LED flash
  // 40 ticks long.
  EXPECT_EQ(s.var("expe"), 8);
  EXPECT_EQ(s.var("blue_mode"), 0);
  const auto flashes = s.led_flashes(resets[1].t);
  ASSERT_GE(flashes.size(), 2u);
  for (const auto& f : flashes) EXPECT_TRUE(bench::test::lasted_about("the LED flash", f, 40.0 * s.tick_seconds(), 2e-3));
  const auto waiting = s.low_power(resets[1].t + 100 * kMs);
  ASSERT_FALSE(waiting.empty());
  for (const auto& i : waiting) EXPECT_EQ(i.mode, "sleep");
}

INSTANTIATE_TEST_SUITE_P(Images, SwappedOnALiveDomain, ::testing::Values("expe_notxrx", "expe_template"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace bench::test
