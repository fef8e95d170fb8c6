// expe_notxrx on the bench: which experiment a start selects. Backup register 0 is
// restored, advanced by a button held through the reset (8 wraps to 1), defaulted to 1
// when empty; register 1 belongs to the radio images and this one never touches it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/bench_session.h"

namespace {

using namespace bench;
using bench::test::Session;

using Writes = std::vector<std::pair<int, std::uint32_t>>;

std::vector<std::string> reset_causes(const Session& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events(EventKind::reset)) out.push_back(e.reset().cause);
  return out;
}

// SystemCoreClock that the experiment's clock configuration leads to.
std::int64_t core_clock_of(int expe) {
  if (expe == 1) return 80000000;
  if (expe >= 2 && expe <= 8) return 24000000;
  return 4000000;  // no configuration: the reset clock
}

// Register 1 as another image left it; this image must leave it alone.
constexpr std::uint32_t kFrameCount = 37;

struct StartCase {
  const char* name;
  std::uint32_t bkp0;
  bool held;  // button held through the start
  int expe;
  Writes writes;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class Selection : public ::testing::TestWithParam<StartCase> {};

TEST_P(Selection, ExperimentNumberAfterTheStart) {
  const StartCase& c = GetParam();
  Session s("expe_notxrx");
  s.warm(c.bkp0, kFrameCount);
  const Picos hold = 1 * kSec;
  if (c.held) s.holding_button(hold);

  // While the button is still held, the advance has already marked it as seen.
  s.run(hold - 100 * kMs);
  EXPECT_EQ(s.var("expe"), c.expe);
  EXPECT_EQ(s.var("old_blue"), c.held ? 1 : 0);
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_EQ(s.backup_writes(), c.writes);
  EXPECT_EQ(s.var("SystemCoreClock"), core_clock_of(c.expe));

  // The release re-arms the edge detection without latching anything; the clock monitor
  // keeps toggling as the loop waits.
  s.run(600 * kMs);
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_EQ(s.var("old_blue"), 0);
  EXPECT_TRUE(s.clock_monitor_at_tick_rate(s.now() - 500 * kMs, s.now()));
  EXPECT_EQ(s.backup_writes(), c.writes) << "backup registers are written at start-up only";

  EXPECT_EQ(reset_causes(s), std::vector<std::string>{"power-on"});
  const std::uint32_t expected_bkp0 = c.writes.empty() ? c.bkp0 : c.writes.back().second;
  EXPECT_EQ(s.backup(0), expected_bkp0);
  EXPECT_EQ(s.backup(1), kFrameCount);
}

INSTANTIATE_TEST_SUITE_P(
    notxrx, Selection,
    ::testing::Values(
        // The first start (both registers 0) is in first_start_test.cpp.
        StartCase{"warm_restores_3", 3, false, 3, {}},
        StartCase{"warm_restores_7", 7, false, 7, {}},
        StartCase{"warm_empty_register_defaults", 0, false, 1, {{0, 1}}},
        StartCase{"held_advances_3_to_4", 3, true, 4, {{0, 4}}},
        StartCase{"held_advances_7_to_8", 7, true, 8, {{0, 8}}},
        StartCase{"held_wraps_8_to_1", 8, true, 1, {{0, 1}}},
        StartCase{"held_takes_12_to_1", 12, true, 1, {{0, 1}}},
        // 255 + 1 wraps to 0 in 8 bits, which the first-boot default then turns into 1.
        StartCase{"held_wraps_255_through_0", 255, true, 1, {{0, 0}, {0, 1}}},
        // Only the low byte counts, and nothing is written back without the button...
        StartCase{"low_byte_of_0x105", 0x105, false, 5, {}},
        // ...while an advance stores the 8-bit number alone.
        StartCase{"held_advances_low_byte_of_0x105", 0x105, true, 6, {{0, 6}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The person's way through the experiments: reset with the button held, again and again.
TEST(notxrxStartup, ResetsWithTheButtonHeldStepThroughAndWrap) {
  Session s("expe_notxrx");
  s.warm(7, kFrameCount).run(500 * kMs);
  ASSERT_EQ(s.var("expe"), 7);

  s.reset_held_in(0).run(1500 * kMs);
  EXPECT_EQ(s.var("expe"), 8);
  EXPECT_EQ(s.var("SystemCoreClock"), 24000000);
  s.reset_held_in(0).run(1500 * kMs);
  EXPECT_EQ(s.var("expe"), 1);
  EXPECT_EQ(s.var("SystemCoreClock"), 80000000);
  // A plain reset keeps the number.
  s.reset_in(0).run(500 * kMs);
  EXPECT_EQ(s.var("expe"), 1);

  EXPECT_EQ(reset_causes(s), (std::vector<std::string>{"power-on", "pin", "pin", "pin"}));
  EXPECT_EQ(s.backup_writes(), (Writes{{0, 8}, {0, 1}}));
  EXPECT_EQ(s.backup(0), 1u);
  EXPECT_EQ(s.backup(1), kFrameCount);
}

// The button held through the reset is not a press; releasing it and pressing again is.
TEST(notxrxStartup, FreshPressAfterTheAdvanceStartsTheExperiment) {
  Session s("expe_notxrx");
  s.warm(2).holding_button(1 * kSec).run(1500 * kMs);
  ASSERT_EQ(s.var("expe"), 3);
  ASSERT_EQ(s.var("blue_mode"), 0);
  s.press_in(0).run(500 * kMs);
  EXPECT_EQ(s.var("blue_mode"), 1);
  EXPECT_FALSE(s.machine().pin('C', 10)) << "the clock monitor stops once a press is latched";
}

// A number from 9 to 255 selects no experiment: the 4 MHz reset clock stays, the tick is
// still 10 ms, the MSI is calibrated, the loop sleeps while waiting; a press latches for
// good, no action follows, and from then on the loop spins.
TEST(notxrxStartup, OutOfRangeNumberRunsOnTheResetClockAndLatchesThePressForGood) {
  Session s("expe_notxrx");
  s.warm(12, kFrameCount).run(3 * kSec);
  Machine& m = s.machine();
  EXPECT_EQ(s.var("expe"), 12);
  EXPECT_EQ(s.var("SystemCoreClock"), 4000000);
  EXPECT_EQ(m.sysclk_hz(), 122u * 32768) << "the 4 MHz MSI locked to the LSE";
  EXPECT_EQ(m.vos_range(), 1);
  EXPECT_EQ(m.flash_wait_states(), 0);
  const double tick = s.tick_seconds();
  EXPECT_NEAR(tick, 40000.0 / static_cast<double>(m.sysclk_hz()), 1e-12) << "SysTick reload 39999";
  EXPECT_TRUE(s.clock_monitor_at_tick_rate(100 * kMs, s.now()));
  const auto waiting = s.low_power(100 * kMs, s.now());
  EXPECT_NEAR(static_cast<double>(waiting.size()), 2.9 / tick, 3.0) << "one sleep per tick while waiting";

  const Picos press = s.now();
  s.press_in(0).press_in(2 * kSec).run(4 * kSec);
  EXPECT_EQ(s.var("blue_mode"), 1);
  EXPECT_TRUE(bench::test::none(s.low_power(press + 20 * kMs))) << "after the press the loop spins";
  EXPECT_TRUE(bench::test::none(edges(m.log(), "PC10", press + 20 * kMs))) << "the clock monitor stays low";
  EXPECT_TRUE(bench::test::none(s.events(EventKind::clock, 1 * kMs))) << "no action touches the clock";
  EXPECT_TRUE(bench::test::none(s.events(EventKind::mode, press + 20 * kMs))) << "the chip stays in Run";
  // The tick goes on: the LED still lights every 200 ticks, here for 60 of them.
  const auto flashes = s.led_flashes(press);
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_NEAR(static_cast<double>(flashes[1].start - flashes[0].start) / kSec, 200 * tick, 1e-4);
  EXPECT_TRUE(bench::test::lasted_about("the LED flash", flashes[0], 60 * tick,
                                        1e-4));
  EXPECT_TRUE(bench::test::none(s.backup_writes()));
}

}  // namespace
