// expe_notxrx on the bench: what the 10 ms tick shows. The LED flashes expe x 5 ticks at
// the start of every 200-tick period (first at tick 200), the clock monitor toggles every
// tick while the loop waits, and a press (a released-to-pressed change between two
// ticks) latches once and stops the clock monitor in the very tick that sees it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "support/bench_session.h"

namespace {

using namespace bench;
using bench::test::Session;

double seconds(Picos t) { return static_cast<double>(t) / kSec; }

// Rising edges of the clock monitor: the odd ticks while the loop waits.
std::vector<Picos> odd_ticks(Session& s, Picos from = 0, Picos to = kNever) {
  std::vector<Picos> out;
  for (const Edge& e : edges(s.machine().log(), "PC10", from, to))
    if (e.level) out.push_back(e.t);
  return out;
}

// Time from now to 3 ms before the next odd tick at least `margin` ahead, so that the
// press is first sampled by an odd tick (one in which the clock monitor would rise).
Picos before_odd_tick(Session& s, Picos margin = 50 * kMs) {
  const auto odd = odd_ticks(s);
  EXPECT_FALSE(odd.empty());
  const Picos period = static_cast<Picos>(2 * s.tick_seconds() * kSec);
  Picos t = odd.back();
  while (t < s.now() + margin) t += period;
  return t - 3 * kMs - s.now();
}

// The person in the lab reads the experiment number from the flash length.
class LedFlash : public ::testing::TestWithParam<int> {};

TEST_P(LedFlash, LengthTellsTheExperiment) {
  const int expe = GetParam();
  Session s("expe_notxrx");
  s.warm(expe).run(4700 * kMs);

  const double tick = s.tick_seconds();
  const auto odd = odd_ticks(s);
  ASSERT_FALSE(odd.empty());
  const double tick1 = seconds(odd.front());  // the first tick drives the clock monitor high
  const auto flashes = s.led_flashes();
  constexpr double kTol = 50e-6;  // handler latency at 4 MHz

  if (expe * 5 >= 200) {
    // The test that puts the LED out never matches: lit at tick 200 for good.
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_NEAR(seconds(flashes[0].start) - tick1, 199 * tick, kTol);
    EXPECT_EQ(flashes[0].length, kNever);
    EXPECT_TRUE(s.machine().pin('B', 13));
    return;
  }
  ASSERT_EQ(flashes.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(seconds(flashes[k].start) - tick1, (200.0 * (k + 1) - 1) * tick, kTol) << "flash " << k;
    EXPECT_TRUE(bench::test::lasted_about("flash " + std::to_string(k), flashes[k], expe * 5 * tick, kTol));
  }
  EXPECT_FALSE(s.machine().pin('B', 13));
}

// Out of range: from 40 on the LED stays lit; 52 and 60 are the first whose product cut
// to 8 bits (4 and 44) would put it out.
INSTANTIATE_TEST_SUITE_P(notxrx, LedFlash, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 12, 40, 52, 60, 255),
                         [](const auto& info) { return "expe" + std::to_string(info.param); });

// The tick that sees the press already drives the clock monitor low, and it stays low
// while the latch is set (experiment 3: the latch is never cleared).
TEST(notxrxTick, ClockMonitorStopsInTheTickThatSeesThePress) {
  Session s("expe_notxrx");
  s.warm(3).run(1 * kSec);
  const double tick = s.tick_seconds();
  const Picos dt = before_odd_tick(s);
  const Picos seen = s.now() + dt + 3 * kMs;  // the odd tick that samples the press
  s.press_in(dt).run(1 * kSec);

  EXPECT_EQ(s.var("blue_mode"), 1);
  const auto odd = odd_ticks(s, 900 * kMs);
  ASSERT_FALSE(odd.empty());
  EXPECT_NEAR(seconds(seen - odd.back()), 2 * tick, 1e-4) << "the last rise is the odd tick before the press";
  const auto after = edges(s.machine().log(), "PC10", odd.back() + kMs);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].level);
  EXPECT_NEAR(seconds(after[0].t - odd.back()), tick, 1e-4) << "the even tick before the press falls as usual";
  EXPECT_FALSE(s.machine().pin('C', 10));
}

// A press held for a second latches once. In experiment 2 the loop clears the latch at
// once, so the clock monitor misses exactly one rise per press, and the still-held
// button sets nothing more; a second press latches again.
TEST(notxrxTick, HeldPressLatchesOnceAndANewPressLatchesAgain) {
  Session s("expe_notxrx");
  s.warm(2).run(500 * kMs);
  const double tick = s.tick_seconds();
  const Picos first = s.now() + before_odd_tick(s);
  s.press_in(first - s.now(), 1 * kSec).run(600 * kMs);
  EXPECT_EQ(s.var("blue_mode"), 0) << "cleared by the loop while the button is still held";
  EXPECT_EQ(s.var("old_blue"), 1);
  s.run(1 * kSec);
  const Picos second = s.now() + before_odd_tick(s);
  s.press_in(second - s.now()).run(1 * kSec);

  // Rising edges 2 ticks apart, except one gap of 4 ticks at each press.
  const auto odd = odd_ticks(s, 200 * kMs);
  std::vector<Picos> gaps_at;
  for (std::size_t i = 1; i < odd.size(); ++i) {
    const double gap = seconds(odd[i] - odd[i - 1]) / tick;
    if (gap > 3) {
      EXPECT_NEAR(gap, 4, 0.1);
      gaps_at.push_back(odd[i - 1]);
    } else {
      EXPECT_NEAR(gap, 2, 0.1) << "at " << seconds(odd[i]) << " s";
    }
  }
  ASSERT_EQ(gaps_at.size(), 2u);
  EXPECT_NEAR(seconds(first - gaps_at[0]), 2 * tick - 0.003, 1e-3);
  EXPECT_NEAR(seconds(second - gaps_at[1]), 2 * tick - 0.003, 1e-3);
  EXPECT_EQ(s.var("blue_mode"), 0);
}

// ticks wraps from 2^32 - 1 to 0: the LED lights at the wrap, 96 ticks after the
// previous flash (2^32 = 96 mod 200), and the 200-tick rhythm starts again from there.
TEST(notxrxTick, TickCounterWrapRestartsTheLedRhythm) {
  Session s("expe_notxrx");
  s.warm(5).run(505 * kMs);
  Machine& m = s.machine();
  ASSERT_EQ(m.mode(), ChipMode::Sleep) << "poke the counter between two ticks";
  const std::uint32_t near_wrap = 0xFFFFFFFFu - 95 - 10;  // 10 ticks before 2^32 - 96
  const Symbol* ticks = m.cpu().image()->find("ticks");
  ASSERT_NE(ticks, nullptr);
  m.cpu().write_mem(ticks->address, &near_wrap, sizeof near_wrap);
  const Picos poked = s.now();
  s.run(3500 * kMs);

  const double tick = s.tick_seconds();
  const auto flashes = s.led_flashes(poked);
  ASSERT_EQ(flashes.size(), 3u);
  EXPECT_NEAR(seconds(flashes[0].start - poked), 10 * tick, tick);
  EXPECT_NEAR(seconds(flashes[1].start - flashes[0].start), 96 * tick, 1e-4);
  EXPECT_NEAR(seconds(flashes[2].start - flashes[1].start), 200 * tick, 1e-4);
  for (const auto& f : flashes) EXPECT_TRUE(bench::test::lasted_about("the LED flash", f, 25 * tick, 1e-4));
  EXPECT_LT(s.var("ticks"), 400);
}

}  // namespace
