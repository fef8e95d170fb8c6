// A freshly powered board, on each image. Released, the first-boot default stores
// experiment 1 (and, on the images with a frame counter, a count of 1). With the button
// held through the power-on, the advance makes experiment 1 itself and writes register 0
// only: register 1 stays empty and the first frame carries 0. Either way the held button
// is no press: once released the loop still waits with the clock monitor toggling, the
// LED flashes 5 ticks at tick 200, and only expe_txrx talks to a transceiver or a console.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/bench_session.h"
#include "support/set_up_script.h"

namespace {

using namespace bench;
using bench::test::Session;

using Writes = std::vector<std::pair<int, std::uint32_t>>;

struct FirstStart {
  const char* name;
  const char* image;
  bool held;     // button held through the power-on, past the LSE start-up
  Writes writes;  // backup writes, the first frame's included
  int counter;   // what the first frame carries; -1: an image without a frame counter
};

void PrintTo(const FirstStart& c, std::ostream* os) { *os << c.name; }

// The console line of expe_txrx's first frame, experiment 1, acknowledged.
std::string first_frame_line(int counter) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", counter);
  return std::string("Message a transmettre:>456D697373696F6E207061717565745F455850015F") + hex +
         "00000000000000000000<: [2E] OK";
}

class ColdStart : public ::testing::TestWithParam<FirstStart> {};

TEST_P(ColdStart, ExperimentOneAndItsFirstFrame) {
  const FirstStart& c = GetParam();
  const bool radio = std::string(c.image) == "expe_txrx";
  constexpr Picos kHold = 2500 * kMs;
  Session s(c.image);
  s.cold();
  if (c.held) s.holding_button(kHold);

  // While the button is still held, the advance has already marked it as seen.
  s.run(kHold - 100 * kMs);
  EXPECT_EQ(s.var("expe"), 1);
  EXPECT_EQ(s.var("old_blue"), c.held ? 1 : 0);
  EXPECT_EQ(s.var("SystemCoreClock"), 80000000);

  s.run(4100 * kMs - s.now());
  EXPECT_EQ(s.var("blue_mode"), 0) << "the held button is no press";
  EXPECT_EQ(s.backup_writes(), c.writes);
  EXPECT_EQ(s.backup(0), 1u);
  EXPECT_EQ(s.backup(1), c.writes.back().first == 1 ? c.writes.back().second : 0u);
  EXPECT_TRUE(s.clock_monitor_at_tick_rate(kHold + 100 * kMs, s.now()));
  const auto flashes = s.led_flashes();
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_TRUE(bench::test::lasted_about("the LED flash", flashes[0], 5 * s.tick_seconds(), 1e-4));

  if (radio) {
    EXPECT_EQ(s.console(),
              (std::vector<std::string>{"The transceiver nRF24L01 is on-line.", first_frame_line(c.counter)}));
    EXPECT_TRUE(bench::test::same_windows(s.windows(0, flashes[0].start), bench::test::set_up_script(1)));
    return;
  }
  if (c.counter >= 0) {
    EXPECT_EQ(s.var("cptr_trame"), c.counter);
  }
  // GPIO_init leaves CSN low, so the trace may hold an empty window; no byte goes out.
  std::vector<Event> commands;
  for (const auto& e : s.events(EventKind::spi))
    if (!e.spi().mosi.empty()) commands.push_back(e);
  EXPECT_TRUE(bench::test::none(commands));
  EXPECT_TRUE(bench::test::none(s.events(EventKind::radio)));
  EXPECT_TRUE(bench::test::none(s.events(EventKind::uart)));
}

INSTANTIATE_TEST_SUITE_P(
    Images, ColdStart,
    ::testing::Values(FirstStart{"txrx_released", "expe_txrx", false, {{0, 1}, {1, 1}, {1, 2}}, 1},
                      FirstStart{"txrx_held", "expe_txrx", true, {{0, 1}, {1, 1}}, 0},
                      FirstStart{"e2024_released", "expe_2024", false, {{0, 1}, {1, 1}}, 1},
                      FirstStart{"e2024_held", "expe_2024", true, {{0, 1}}, 0},
                      // The advance takes 0 to 1 itself; the default then has nothing to do.
                      FirstStart{"notxrx_released", "expe_notxrx", false, {{0, 1}}, -1},
                      FirstStart{"notxrx_held", "expe_notxrx", true, {{0, 1}}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
