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

namespace bench::test {
namespace {

// A 10 ms tick on this board's MSI (+0.45 %), and on the MSI locked to the LSE (732 x
// 32768 Hz, experiments 5 to 8): 240000 cycles at 24 MHz.
constexpr Picos kTick = 9'955 * kUs;
constexpr Picos kLockedTick = cycles_to_picos(240'000, 732 * 32'768);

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
  EXPECT_TRUE(s.events(EventKind::backup).empty()) << "the template never writes a backup register";
  EXPECT_EQ(s.events(EventKind::reset).size(), 1u);

  // No clock configuration: the 4 MHz MSI of reset, range 1, no wait states.
  const auto clocks = s.events(EventKind::clock);
  ASSERT_EQ(clocks.size(), 1u);
  EXPECT_NEAR(static_cast<double>(clocks[0].clock().sysclk_hz), 4.018e6, 1e3);
  EXPECT_EQ(s.machine().sysclk_hz(), clocks[0].clock().sysclk_hz);
  EXPECT_TRUE(s.low_power().empty()) << "with no experiment the loop never sleeps";

  const auto flashes = s.led_flashes();
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_NEAR(static_cast<double>(flashes[0].start), 200.0 * kTick, 2.0 * kMs);
  EXPECT_EQ(flashes[0].length, kNever) << "the LED stays lit";

  const auto monitor = s.clock_monitor_hz(100 * kMs, 3900 * kMs);
  ASSERT_TRUE(monitor);
  EXPECT_NEAR(*monitor, 50.23, 0.05);
  EXPECT_TRUE(rising(s, "PC10", 4 * kSec + kTick).empty()) << "the monitor stops at the press";
  EXPECT_FALSE(s.machine().pin('C', 10));

  // No radio, no console.
  EXPECT_TRUE(s.events(EventKind::spi).empty());
  EXPECT_TRUE(s.events(EventKind::uart).empty());
  EXPECT_TRUE(s.events(EventKind::radio).empty());
}

// The clock configuration writes the regulator range while the power controller's
// interface clock is still off: the writes are ignored and the range stays 1, which runs
// 24 MHz as well. The bench reports such accesses as notices, not as misuse.
struct PwrOffCase {
  int expe;
  int flash_ws;  // as the configuration leaves it
};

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
  EXPECT_NEAR(static_cast<double>(flashes[0].length), 5.0 * c.expe * kTick, 2.0 * kMs);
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
  EXPECT_TRUE(s.events(EventKind::backup).empty());
  EXPECT_EQ(s.var("blue_mode"), 1);

  const auto sleeps = s.low_power();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front().mode, "sleep");
  EXPECT_LT(sleeps.front().start, 2 * kTick) << "Sleep begins with the first tick";
  for (const auto& i : sleeps) EXPECT_EQ(i.mode, "sleep");
  EXPECT_TRUE(rising(s, "PC10").empty()) << "the first tick already sees the press";

  // The LED still tells experiment 3.
  const auto flashes = s.led_flashes();
  ASSERT_EQ(flashes.size(), 2u);
  for (const auto& f : flashes) EXPECT_NEAR(static_cast<double>(f.length), 15.0 * kTick, 2.0 * kMs);
}

// Experiment 6 with the RTC left running by another image: after the press the chip
// stays in Stop 1, waking every 8 s only to re-arm the timer and stop again; the tick
// barely runs, the monitor stays low, and a further press changes nothing.
TEST(Template, Experiment6StaysInStop1UntilAReset) {
  Session s("expe_template");
  s.warm(6).press_in(3 * kSec).run(12 * kSec);
  expect_clean(s);
  ASSERT_FALSE(s.low_power(3 * kSec).empty());

  // The first wake-up comes 7 to 8 s after arming; hold a further press across the next.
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
    EXPECT_EQ(i.mode, "stop1") << "at " << i.start;
    if (i.mode == "stop1") stops.push_back(i);
  }
  ASSERT_GE(stops.size(), 4u);
  EXPECT_LT(stops[0].start, 3 * kSec + 2 * kTick) << "Stop 1 right after the press";
  const double first_s = static_cast<double>(stops[0].end - stops[0].start) / kSec;
  EXPECT_GE(first_s, 7.0);
  EXPECT_LE(first_s, 8.01);
  for (std::size_t i = 1; i < stops.size(); ++i) {
    const Picos awake = stops[i].start - stops[i - 1].end;
    EXPECT_LT(awake, kMs) << "wake-up " << i << " is short";
    if (stops[i].end != kNever) {
      EXPECT_NEAR(static_cast<double>(stops[i].end - stops[i - 1].end), 8.0 * kSec, 5.0 * kMs) << "period " << i;
    }
  }

  EXPECT_EQ(s.var("expe"), 6);
  EXPECT_EQ(s.var("blue_mode"), 1);
  EXPECT_LE(s.var("ticks") - ticks_in_stop, static_cast<std::int64_t>(stops.size()))
      << "the tick runs only in the short wake-ups";
  EXPECT_TRUE(rising(s, "PC10", stops[0].start).empty());
  EXPECT_FALSE(s.machine().pin('C', 10));
  EXPECT_TRUE(rising(s, "PB13", stops[0].start).empty()) << "no LED flash after the press";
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
  EXPECT_TRUE(s.events(EventKind::backup, swap).empty()) << "no backup register written after the swap";
  // GPIO_init drives CSN low as in every image; without radio code no byte is ever sent.
  for (const auto& e : s.events(EventKind::spi, swap)) EXPECT_TRUE(e.spi().mosi.empty()) << event_json(e).dump();
  EXPECT_TRUE(s.events(EventKind::uart, swap).empty());

  const auto resets = s.events(EventKind::reset, swap);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].reset().cause, "pin");
  EXPECT_EQ(resets[1].reset().cause, "shutdown-wakeup");

  Interval shutdown{};
  for (const auto& i : s.low_power(swap))
    if (i.mode == "shutdown") shutdown = i;
  ASSERT_EQ(shutdown.mode, "shutdown");
  EXPECT_GE(shutdown.start, press);
  EXPECT_LT(shutdown.start, press + 2 * kTick);
  EXPECT_GE(shutdown.end - shutdown.start, 7 * kSec);
  EXPECT_LE(shutdown.end - shutdown.start, 8 * kSec + 10 * kMs);
  EXPECT_LE(resets[1].t - shutdown.end, kMs);

  // The new start: experiment 8 again, waiting (sleeping between ticks), the LED flash
  // 40 ticks long.
  EXPECT_EQ(s.var("expe"), 8);
  EXPECT_EQ(s.var("blue_mode"), 0);
  const auto flashes = s.led_flashes(resets[1].t);
  ASSERT_GE(flashes.size(), 2u);
  for (const auto& f : flashes) EXPECT_NEAR(static_cast<double>(f.length), 40.0 * kLockedTick, 2.0 * kMs);
  const auto waiting = s.low_power(resets[1].t + 100 * kMs);
  ASSERT_FALSE(waiting.empty());
  for (const auto& i : waiting) EXPECT_EQ(i.mode, "sleep");
}

INSTANTIATE_TEST_SUITE_P(Images, SwappedOnALiveDomain, ::testing::Values("expe_notxrx", "expe_template"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace bench::test
