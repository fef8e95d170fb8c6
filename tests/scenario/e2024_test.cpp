// expe_2024 on the bench: the experiments without radio frames and without a console.
// The image keeps the frame counter's register (a first start sets it to 1, nothing
// else writes it), sends nothing on the SPI link or the serial line while it runs, and in
// experiment 8 powers the transceiver down just before Shutdown.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "radio/nrf24.h"
#include "support/bench_session.h"
#include "support/transceiver_watch.h"
#include "support/wakeup.h"

namespace {

using namespace bench;
using bench::test::Session;

using Writes = std::vector<std::pair<int, std::uint32_t>>;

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
  EXPECT_TRUE(bench::test::none(commands(s, from)));
  EXPECT_TRUE(bench::test::none(s.events(EventKind::radio, from)));
  EXPECT_TRUE(bench::test::none(s.events(EventKind::uart, from)));
}

class WarmStart : public ::testing::TestWithParam<int> {};

// A count left by expe_txrx survives: read at start-up, never written back, frame
// ticks or not.
TEST_P(WarmStart, Register1LeftAlone) {
  Session s("expe_2024");
  s.warm(GetParam(), 37).run(4100 * kMs);
  EXPECT_EQ(s.var("cptr_trame"), 37);
  EXPECT_EQ(s.led_flashes().size(), 2u);
  EXPECT_TRUE(bench::test::none(s.backup_writes()));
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
TEST(E2024Experiment8, PowersTheTransceiverDownBeforeShutdown) {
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
  EXPECT_EQ(s.backup_writes(swap), (Writes{{0, 5}, {0, 6}, {0, 7}, {0, 8}}));
  EXPECT_EQ(m.transceiver()->state(), Nrf24::State::standby1) << "nothing touched the chip yet";
  EXPECT_TRUE(bench::test::none(commands(s, swap)));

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
  EXPECT_TRUE(bench::test::happened_between("the power-down", w[0].t, press, at.t));
  EXPECT_TRUE(bench::test::lasted_between("Delay_ms(1) between the power-down and the wait-for-interrupt", w[1].t, at.t,
                                          10 * kMs, 21 * kMs));

  const auto resets = s.events(EventKind::reset, at.t);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].reset().cause, "shutdown-wakeup");
  // Armed before the power-down's first window.
  EXPECT_TRUE(bench::test::woke_by_the_rtc("the Shutdown", w[0].t, resets[0].t));
  EXPECT_EQ(s.var("expe"), 8);
  EXPECT_EQ(s.var("cptr_trame"), 37);
  EXPECT_EQ(s.backup(1), 37u);
  EXPECT_TRUE(bench::test::none(s.backup_writes(at.t)));
  EXPECT_EQ(s.console(), std::vector<std::string>{"The transceiver nRF24L01 is on-line."}) << "only expe_txrx printed";
}

}  // namespace
