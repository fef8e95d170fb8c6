// expe_2024 on the bench: the experiments without radio frames and without a console.
// The image keeps the frame counter's register (a first start sets it to 1, nothing
// else writes it), sends nothing on the SPI link or the serial line while it runs, and in
// experiment 8 powers the transceiver down just before Shutdown.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board/terminal.h"
#include "radio/nrf24.h"
#include "support/bench_session.h"
#include "support/transceiver_watch.h"

namespace bench {
void PrintTo(Nrf24::State st, std::ostream* os) { *os << to_string(st); }
}  // namespace bench

namespace {

using namespace bench;
using bench::test::Session;

using Writes = std::vector<std::pair<int, std::uint32_t>>;

Writes backup_writes(const Session& s, Picos from = 0) {
  Writes out;
  for (const auto& e : s.events(EventKind::backup, from)) out.emplace_back(e.backup().reg, e.backup().value);
  return out;
}

// Chip-select windows with bytes in them. GPIO_init leaves CSN low and this image sends
// nothing until experiment 8's press, so a reset closes an empty window.
std::vector<Event> commands(const Session& s, Picos from = 0) {
  std::vector<Event> out;
  for (const auto& e : s.events(EventKind::spi, from))
    if (!e.spi().mosi.empty()) out.push_back(e);
  return out;
}

// Nothing of the radio image: no command to the chip, no character, no packet.
void expect_silent(Session& s, Picos from = 0) {
  EXPECT_TRUE(commands(s, from).empty());
  EXPECT_TRUE(s.events(EventKind::radio, from).empty());
  EXPECT_TRUE(s.events(EventKind::uart, from).empty());
}

struct FirstStart {
  const char* name;
  bool held;  // button held through the power-on
  Writes writes;
  int counter;
};

void PrintTo(const FirstStart& c, std::ostream* os) { *os << c.name; }

class ColdStart : public ::testing::TestWithParam<FirstStart> {};

// A freshly powered board: the first-boot default sets both registers to 1; a button
// held through the power-on makes experiment 1 by the advance instead, and register 1
// stays empty. The LED flashes at tick 200 for 5 ticks with no frame.
TEST_P(ColdStart, RegistersAndNoFrame) {
  const FirstStart& c = GetParam();
  Session s("expe_2024");
  s.cold();
  if (c.held) s.holding_button(2500 * kMs);
  s.run(4100 * kMs);

  EXPECT_EQ(s.var("expe"), 1);
  EXPECT_EQ(s.var("cptr_trame"), c.counter);
  EXPECT_EQ(backup_writes(s), c.writes);
  const auto flashes = s.led_flashes();
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_NEAR(static_cast<double>(flashes[0].length), 5 * 9.955e9, 0.1e9);
  expect_silent(s);
  EXPECT_TRUE(s.machine().terminal().bytes().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ColdStart,
                         ::testing::Values(FirstStart{"Released", false, {{0, 1}, {1, 1}}, 1},
                                           FirstStart{"ButtonHeld", true, {{0, 1}}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class WarmStart : public ::testing::TestWithParam<int> {};

// A count left by expe_txrx survives: read at start-up, never written back, frame
// ticks or not.
TEST_P(WarmStart, Register1LeftAlone) {
  Session s("expe_2024");
  s.warm(GetParam(), 37).run(4100 * kMs);
  EXPECT_EQ(s.var("cptr_trame"), 37);
  EXPECT_EQ(s.led_flashes().size(), 2u);
  EXPECT_TRUE(backup_writes(s).empty());
  EXPECT_EQ(s.backup(1), 37u);
  expect_silent(s);
}

INSTANTIATE_TEST_SUITE_P(Experiments, WarmStart, ::testing::Values(1, 4, 5, 8),
                         [](const auto& info) { return "expe" + std::to_string(info.param); });

using bench::test::AtShutdown;
using bench::test::watch_shutdown;

// The lab's way to meet a powered transceiver in experiment 8 of expe_2024: expe_txrx in
// experiment 4 leaves it powered up in standby; expe_2024 is flashed over it with the
// button held (experiment 5), and three more resets with the button held bring it to 8.
// The press powers the chip down over SPI (its only SPI traffic) before Shutdown; 8 s
// later the chip restarts in experiment 8 with register 1 untouched.
TEST(Experiment8, PowersTheTransceiverDownBeforeShutdown) {
  Session s("expe_txrx");
  s.warm(4, 37).run(500 * kMs);
  Machine& m = s.machine();
  ASSERT_EQ(m.transceiver()->reg(0x00), 0x0A);

  const Picos swap = s.now();
  m.swap_image_at(swap, bench::test::image("expe_2024"));
  m.press_at(swap);
  m.release_at(swap + 1 * kSec);
  s.run(1500 * kMs);
  for (int i = 0; i < 3; ++i) s.reset_held_in(0).run(1500 * kMs);
  ASSERT_EQ(s.var("expe"), 8);
  EXPECT_EQ(backup_writes(s, swap), (Writes{{0, 5}, {0, 6}, {0, 7}, {0, 8}}));
  EXPECT_EQ(m.transceiver()->state(), Nrf24::State::standby1) << "nothing touched the chip yet";
  EXPECT_TRUE(commands(s, swap).empty());

  AtShutdown at;
  watch_shutdown(s, at);
  const Picos press = s.now() + 300 * kMs;
  s.press_in(300 * kMs).run(10 * kSec);

  ASSERT_TRUE(at.seen);
  EXPECT_EQ(at.state, Nrf24::State::power_down);
  EXPECT_EQ(at.config, 0x08);
  const auto w = commands(s, swap);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(bench::test::hex_window(w[0].spi().mosi), "00 FF");
  EXPECT_EQ(bench::test::hex_window(w[1].spi().mosi), "20 08");
  EXPECT_GT(w[0].t, press);
  // Delay_ms(1) between the power-down and the wait-for-interrupt.
  EXPECT_GE(at.t - w[1].t, 10 * kMs);
  EXPECT_LE(at.t - w[1].t, 21 * kMs);

  const auto resets = s.events(EventKind::reset, at.t);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].reset().cause, "shutdown-wakeup");
  // The first wake-up after arming: 7 to 8 s, by the phase of the 1 Hz wake-up clock.
  EXPECT_GE(resets[0].t - at.t, 6900 * kMs);
  EXPECT_LE(resets[0].t - at.t, 8100 * kMs);
  EXPECT_EQ(s.var("expe"), 8);
  EXPECT_EQ(s.var("cptr_trame"), 37);
  EXPECT_EQ(s.backup(1), 37u);
  EXPECT_EQ(backup_writes(s, at.t), Writes{});
  EXPECT_EQ(s.console(), std::vector<std::string>{"The transceiver nRF24L01 is on-line."}) << "only expe_txrx printed";
}

}  // namespace
