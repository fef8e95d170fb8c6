// expe_txrx on the bench: the transceiver after the start-up set-up. Each experiment
// leaves the same register image but for the power bit (up in standby for 1 to 4, down
// for 5 to 8), says on the console whether the chip answers, and sends the set-up on the
// SPI link in one fixed order of chip-select windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "radio/nrf24.h"
#include "support/bench_session.h"
#include "support/set_up_script.h"

namespace {

using namespace bench;
using bench::test::Session;
using bench::test::set_up_script;

class SetUpPerExperiment : public ::testing::TestWithParam<int> {};

// A warm start in each experiment: the chip's registers, its state and the console line
// once the set-up is over, long before the first frame is due.
TEST_P(SetUpPerExperiment, RegisterImageConsoleAndWindows) {
  const int expe = GetParam();
  const bool powered = expe <= 4;
  Session s("expe_txrx");
  s.warm(expe, 20).run(200 * kMs);

  const Nrf24& chip = *s.machine().transceiver();
  struct Reg {
    std::uint8_t n;
    std::uint8_t value;
  };
  const Reg image[] = {
      {0x00, static_cast<std::uint8_t>(powered ? 0x0A : 0x08)},  // CONFIG
      {0x01, 0x3F}, {0x02, 0x03}, {0x03, 0x03}, {0x04, 0x1A}, {0x05, 0x3C}, {0x06, 0x20},
      {0x11, 0x20}, {0x12, 0x00}, {0x13, 0x00}, {0x14, 0x00}, {0x15, 0x00}, {0x16, 0x00},
      {0x1C, 0x00}, {0x1D, 0x00},
  };
  for (const Reg& r : image) EXPECT_EQ(chip.reg(r.n), r.value) << "register 0x" << std::hex << int(r.n);
  const std::vector<std::uint8_t> c2(5, 0xC2);
  EXPECT_EQ(chip.address(0x0A), c2);  // RX_ADDR_P0
  EXPECT_EQ(chip.address(0x10), c2);  // TX_ADDR: the check's pattern is gone
  EXPECT_EQ(chip.reg(0x07) & 0x70, 0) << "an interrupt flag is left set";

  // Experiments 1 to 4 wait in standby (CE low), 5 to 8 powered down.
  EXPECT_EQ(chip.state(), powered ? Nrf24::State::standby1 : Nrf24::State::power_down);
  EXPECT_FALSE(s.machine().pin('A', 8)) << "CE must be low after StopListen";

  EXPECT_EQ(s.console(), std::vector<std::string>{"The transceiver nRF24L01 is on-line."});
  EXPECT_TRUE(bench::test::none(s.events(EventKind::radio)));

  const auto w = s.windows();
  ASSERT_TRUE(bench::test::same_windows(w, set_up_script(expe)));
  // Delay_ms(1) (one to two 10 ms ticks) after the power-down that precedes the check,
  // and after the power-up of experiments 1 to 4, before the chip is used again.
  EXPECT_TRUE(bench::test::lasted_between("the pause after the power-down", w[23].end, w[24].end, 10 * kMs, 21 * kMs));
  if (powered) {
    const std::size_t up = w.size() - 3;
    ASSERT_EQ(w[up].mosi, "20 0A");
    EXPECT_TRUE(bench::test::lasted_between("the pause after the power-up", w[up].end, w[up + 1].end, 10 * kMs, 21 * kMs));
  }
}

INSTANTIATE_TEST_SUITE_P(Experiments, SetUpPerExperiment, ::testing::Range(1, 9),
                         [](const auto& info) { return "expe" + std::to_string(info.param); });

// No transceiver fitted: MISO floats high on one board, is pulled low on another. The
// check reads back all 0xFF or all 0x00, the console says so, and the set-up still runs
// to its end.
class NoTransceiver : public ::testing::TestWithParam<bool> {};

TEST_P(NoTransceiver, ReportedAndSetUpCarriesOn) {
  BoardConfig config;
  config.transceiver_fitted = false;
  config.miso_idle_high = GetParam();
  Session s("expe_txrx", config);
  s.warm(3, 20).run(200 * kMs);

  EXPECT_EQ(s.console(), std::vector<std::string>{"The transceiver nRF24L01 is not responding."});
  ASSERT_EQ(s.windows().size(), set_up_script(3).size()) << "chip-select windows of the set-up";
  const auto readback = s.events(EventKind::spi)[25].spi().miso;
  const unsigned level = GetParam() ? 0xFF : 0x00;
  EXPECT_EQ(bench::test::hex_window(readback), level ? "FF FF FF FF FF FF" : "00 00 00 00 00 00");
  EXPECT_FALSE(s.machine().pin('A', 8));
}

INSTANTIATE_TEST_SUITE_P(MisoLevels, NoTransceiver, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MisoHigh" : "MisoLow"; });

}  // namespace

namespace {

// Runs `s` (a board with no station) through its first frame: the end of the frame's
// first attempt, or kNever when no frame went out.
Picos first_attempt_end(Session& s) {
  s.warm(1, 1).run(2100 * kMs);
  const auto attempts = s.events(EventKind::radio);
  EXPECT_FALSE(attempts.empty());
  return attempts.empty() ? kNever : attempts[0].t;  // an attempt nobody answers is over as it ends
}

// A reset pressed while the transceiver still retransmits the frame (no station answers):
// the transceiver keeps its own supply and goes on with the exchange, so the set-up that
// the restarted firmware writes is refused. The bench says so at the first write and
// gives the count once the exchange is over, not one report per write.
TEST(ResetWhileRetransmitting, TheRefusedSetUpIsReportedOnceWithItsCount) {
  Session probe("expe_txrx", BoardConfig{.station = false});
  const Picos first_attempt = first_attempt_end(probe);
  ASSERT_NE(first_attempt, kNever);

  Session s("expe_txrx", BoardConfig{.strict = false, .station = false});
  s.warm(1, 1).reset_in(first_attempt + 2 * kMs).run(first_attempt + 40 * kMs);
  std::vector<DiagEvent> errors, notes;
  for (const auto& e : s.events(EventKind::diag))
    (e.diag().level == DiagLevel::Notice ? notes : errors).push_back(e.diag());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].text.find("W_REGISTER CONFIG = 0x08 refused"), std::string::npos) << errors[0].text;
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].text.find("register writes refused in all during the exchange"), std::string::npos)
      << notes[0].text;
}

// After each packet the transceiver turns around to listen for the ACK: for Tstby2a it
// draws the RX settling current, then the receive current at its data rate.
TEST(TransceiverCurrent, RxSettlingThenReceivingAfterThePacket) {
  Session s("expe_txrx", BoardConfig{.station = false});
  const Picos packet_end = first_attempt_end(s);
  ASSERT_NE(packet_end, kNever);
  const CurrentIntegrator& current = s.machine().current();
  EXPECT_DOUBLE_EQ(current.at(packet_end + 65 * kUs).transceiver, figure(Figure::radio_rx_settling).value);
  EXPECT_DOUBLE_EQ(current.at(packet_end + 200 * kUs).transceiver, figure(Figure::radio_rx_250k).value);
}

}  // namespace
