// expe_txrx on the bench: the radio frame every 200 ticks, as the air, the receiving
// station, the console and backup register 1 see it. The frame carries the header, the
// experiment, '_' and the counter, then ten zero bytes; the counter is kept in backup
// register 1 and advances after every attempt, whatever its outcome. Experiments above 4
// power the transceiver up for the frame only.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "board/terminal.h"
#include "cpu/cpu.h"
#include "radio/nrf24.h"
#include "radio/station.h"
#include "sim/hex.h"
#include "support/bench_session.h"
#include "support/transceiver_watch.h"

namespace {

using namespace bench;
using bench::test::counters_on_air;
using bench::test::counters_received;
using bench::test::none;
using bench::test::Session;

using Bytes = std::vector<std::uint8_t>;

Bytes frame(int expe, int counter) {
  const std::string header = "Emission paquet_EXP";
  Bytes f(header.begin(), header.end());
  f.push_back(static_cast<std::uint8_t>(expe));
  f.push_back('_');
  f.push_back(static_cast<std::uint8_t>(counter));
  f.resize(32, 0x00);
  return f;
}

using bench::test::hex_window;

// The console line of one frame, without its "\r\n".
std::string log_line(int expe, int counter, const std::string& outcome) {
  return "Message a transmettre:>" + hex_bytes(frame(expe, counter)) + "<: " + outcome;
}

std::vector<std::uint32_t> register1_writes(const Session& s) {
  std::vector<std::uint32_t> out;
  for (const auto& e : s.events(EventKind::backup))
    if (e.backup().reg == 1) out.push_back(e.backup().value);
  return out;
}

void run_to_tick(Session& s, std::int64_t n) {
  while (s.var("ticks") < n) s.run(1 * kMs);
}

// From power-on, cold: the LSE start, the set-up, then nothing on the air and the LED dark
// until tick 200, when the first frame goes out with experiment 1 and counter 1.
TEST(Frames, FirstFrameAtTick200AfterColdStart) {
  Session s("expe_txrx");
  s.cold();
  run_to_tick(s, 199);
  EXPECT_TRUE(none(s.events(EventKind::radio)));
  EXPECT_TRUE(none(s.led_flashes())) << "the LED lit before tick 200";
  EXPECT_EQ(s.backup(1), 1u);
  const Picos at_199 = s.now();

  run_to_tick(s, 200);
  s.run(30 * kMs);
  const auto radio = s.events(EventKind::radio);
  ASSERT_EQ(radio.size(), 1u);
  EXPECT_TRUE(bench::test::happened_between("the first frame", radio[0].t, at_199, s.now()));
  EXPECT_EQ(radio[0].radio().payload, hex_bytes(frame(1, 1)));
  EXPECT_EQ(radio[0].radio().attempt, 1);
  EXPECT_TRUE(radio[0].radio().acked);
  EXPECT_EQ(radio[0].radio().channel, 60);
  ASSERT_EQ(s.machine().station()->frames().size(), 1u);
  EXPECT_EQ(s.machine().station()->frames()[0].payload, frame(1, 1));

  // The LED lights with the frame and stays lit for 5 ticks.
  const auto flashes = s.led_flashes();
  ASSERT_EQ(flashes.size(), 1u);
  EXPECT_TRUE(bench::test::happened_between("the LED lit", flashes[0].start, at_199, radio[0].t));

  // Exactly these bytes reach the terminal: the check line, then the frame's line with
  // its "\r\n".
  const std::string line = log_line(1, 1, "[2E] OK");
  EXPECT_EQ(s.console(), (std::vector<std::string>{"The transceiver nRF24L01 is on-line.", line}));
  const auto& raw = s.machine().terminal().bytes();
  EXPECT_EQ(std::string(raw.begin(), raw.end()), "The transceiver nRF24L01 is on-line.\r\n" + line + "\r\n");

  // First start: register 1 set to 1, then advanced past the frame.
  EXPECT_EQ(register1_writes(s), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(s.var("cptr_trame"), 2);
}

// Counter 255 is sent as 0xFF; the register then holds 0 and the next frame carries 0.
TEST(Frames, CounterWrapsFrom255To0) {
  Session s("expe_txrx");
  s.warm(5, 255).run(6100 * kMs);
  EXPECT_EQ(counters_on_air(s), (std::vector<int>{255, 0, 1}));
  EXPECT_EQ(counters_received(s), (std::vector<int>{255, 0, 1}));
  EXPECT_EQ(register1_writes(s), (std::vector<std::uint32_t>{0, 1, 2}));
  const auto lines = s.console();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], log_line(5, 255, "[2E] OK"));
  EXPECT_EQ(lines[2], log_line(5, 0, "[2E] OK"));
  // Every frame keeps the header and its ten zero bytes.
  for (const auto& f : s.machine().station()->frames()) EXPECT_EQ(f.payload, frame(5, f.payload[21]));
}

// The wrap once more, without waiting for the frame ticks: the tick count is set, as with
// a debugger, to just before tick 200 and then just before tick 400. Number 0 goes out
// like any other, between 255 and 1.
TEST(Frames, NumberZeroIsSentAfter255) {
  Session s("expe_txrx");
  s.warm(3, 255).run(100 * kMs);
  Machine& m = s.machine();
  const Symbol* ticks = m.cpu().image()->find("ticks");
  ASSERT_NE(ticks, nullptr);
  for (std::uint32_t before_frame : {198u, 398u}) {
    m.cpu().write_mem(ticks->address, &before_frame, sizeof before_frame);
    s.run(50 * kMs);
  }
  EXPECT_EQ(counters_received(s), (std::vector<int>{255, 0}));
  EXPECT_EQ(register1_writes(s), (std::vector<std::uint32_t>{0, 1}));
}

// A reset by the reset pin keeps backup register 1: the next run goes on from the number
// after the last one sent, 2 s after the restart.
TEST(Frames, CounterContinuesAfterWarmReset) {
  Session s("expe_txrx");
  s.warm(5, 40).run(4100 * kMs);
  s.reset_in(0).run(2100 * kMs);
  EXPECT_EQ(counters_on_air(s), (std::vector<int>{40, 41, 42}));
  EXPECT_EQ(s.backup(1), 43u);
  const auto after = s.events(EventKind::radio, s.last_reset());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(bench::test::lasted_between("the restart to the first frame", s.last_reset(), after[0].t, 1990 * kMs,
                                          2030 * kMs));
}

// Nobody answers: each frame ends with MAX_RT after 1 + 10 attempts, is logged as such,
// and still uses up its number. The undelivered payload is dropped, so the next frame
// sends its own payload only.
TEST(Frames, FailedFramesUseUpTheirNumbers) {
  BoardConfig config;
  config.station = false;
  Session s("expe_txrx", config);
  s.warm(6, 7).run(4100 * kMs);

  const auto lines = s.console();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], log_line(6, 7, "[1E] MAX RETRANSMIT"));
  EXPECT_EQ(lines[2], log_line(6, 8, "[1E] MAX RETRANSMIT"));
  EXPECT_EQ(register1_writes(s), (std::vector<std::uint32_t>{8, 9}));

  const auto radio = s.events(EventKind::radio);
  ASSERT_EQ(radio.size(), 22u);
  for (std::size_t i = 0; i < radio.size(); ++i) {
    EXPECT_EQ(radio[i].radio().attempt, static_cast<int>(i % 11) + 1);
    EXPECT_EQ(radio[i].radio().acked, false);
  }
  std::vector<int> expected(11, 7);
  expected.insert(expected.end(), 11, 8);
  EXPECT_EQ(counters_on_air(s), expected);
  EXPECT_TRUE(none(counters_received(s))) << "received by a station that is not there";
  EXPECT_EQ(s.machine().transceiver()->state(), Nrf24::State::power_down);
}

// Without a transceiver, MISO high reads every STATUS as 0xFF: both TX_DS and MAX_RT,
// and MAX_RT wins.
TEST(Frames, BothFlagsReadAsMaxRetransmit) {
  BoardConfig config;
  config.transceiver_fitted = false;
  Session s("expe_txrx", config);
  s.warm(3, 12).run(2100 * kMs);
  EXPECT_EQ(s.console(), (std::vector<std::string>{"The transceiver nRF24L01 is not responding.",
                                                   log_line(3, 12, "[FF] MAX RETRANSMIT")}));
  EXPECT_EQ(s.backup(1), 13u);
}

// Transceiver states with their times, as the chip goes through them.
class StateTrace {
 public:
  explicit StateTrace(Session& s) {
    Nrf24& chip = *s.machine().transceiver();
    auto before = chip.on_state_change;  // the board's supply-current model listens too
    chip.on_state_change = [this, before, &s](Nrf24::State st) {
      if (before) before(st);
      changes_.emplace_back(s.now(), st);
    };
  }
  // The state at time t (from the changes seen since the trace started).
  bool visited(Nrf24::State st, Picos from, Picos to) const {
    for (const auto& [t, x] : changes_)
      if (t >= from && t < to && x == st) return true;
    return false;
  }
  std::size_t changes(Picos from, Picos to) const {
    std::size_t n = 0;
    for (const auto& c : changes_) n += c.first >= from && c.first < to;
    return n;
  }
  Nrf24::State last_before(Picos t, Nrf24::State initial) const {
    Nrf24::State st = initial;
    for (const auto& [when, x] : changes_)
      if (when < t) st = x;
    return st;
  }

 private:
  std::vector<std::pair<Picos, Nrf24::State>> changes_;
};

class PowerAroundFrames : public ::testing::TestWithParam<int> {};

// Above experiment 4 the frame powers the chip up (its first CONFIG write) and down (its
// last) and the chip is powered down between frames; up to 4 it stays in standby and the
// frame leaves CONFIG alone.
TEST_P(PowerAroundFrames, PowerCycleOnlyAboveExperiment4) {
  const int expe = GetParam();
  const bool cycled = expe > 4;
  Session s("expe_txrx");
  s.warm(expe, 30).run(100 * kMs);
  const Nrf24::State between = cycled ? Nrf24::State::power_down : Nrf24::State::standby1;
  ASSERT_EQ(s.machine().transceiver()->state(), between);
  StateTrace trace(s);
  s.run(4100 * kMs);

  const auto flashes = s.led_flashes();
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_EQ(counters_received(s), (std::vector<int>{30, 31}));
  for (const auto& f : s.machine().station()->frames()) EXPECT_EQ(f.payload[19], expe);

  for (const auto& flash : flashes) {
    const Picos from = flash.start, to = flash.start + 30 * kMs;
    SCOPED_TRACE("frame at " + std::to_string(from / kMs) + " ms");
    EXPECT_EQ(trace.last_before(from, between), between);
    EXPECT_TRUE(trace.visited(Nrf24::State::tx, from, to));
    EXPECT_EQ(trace.last_before(to, between), between);

    std::vector<std::string> w;
    for (const auto& e : s.events(EventKind::spi, from, to)) w.push_back(hex_window(e.spi().mosi));
    ASSERT_GE(w.size(), 4u);
    std::vector<std::string> config_writes;
    for (const auto& x : w)
      if (x.rfind("20 ", 0) == 0) config_writes.push_back(x);
    if (cycled) {
      EXPECT_EQ((std::vector<std::string>{w[0], w[1]}), (std::vector<std::string>{"00 FF", "20 0A"}));
      EXPECT_EQ((std::vector<std::string>{w[w.size() - 2], w.back()}), (std::vector<std::string>{"00 FF", "20 08"}));
      EXPECT_EQ(config_writes.size(), 2u);
    } else {
      EXPECT_TRUE(none(config_writes)) << "CONFIG written around a frame in standby";
    }
  }
  // Nothing happens to the chip between frames.
  EXPECT_EQ(trace.changes(flashes[0].start + 30 * kMs, flashes[1].start), 0u);
  EXPECT_EQ(s.machine().transceiver()->state(), between);
}

INSTANTIATE_TEST_SUITE_P(Experiments, PowerAroundFrames, ::testing::Values(1, 4, 5, 8),
                         [](const auto& info) { return "expe" + std::to_string(info.param); });

// The station is away for one, two, three and then four frames in a row, and back for a
// frame after each run of misses. Each frame goes out on its own (every attempt on the
// air carries its own counter), each console line reports that frame's own outcome, no
// payload is lost for want of room in the chip's FIFO, and the chip is left as it should
// be between frames: powered down above experiment 4, in standby otherwise. The run is
// strict, so a payload lost to a full FIFO or a power-down refused during a
// transmission stops it.
class MissedFrames : public ::testing::TestWithParam<int> {};

TEST_P(MissedFrames, EveryLineReportsItsOwnFrame) {
  const int expe = GetParam();
  const bool answered[] = {false, true,  false, false, true,  false, false, false,
                           true,  false, false, false, false, true,  true};
  constexpr int kFirst = 100;
  Session s("expe_txrx");
  s.warm(expe, kFirst).run(1 * kSec);  // frames at 2 s, 4 s, ...: each step below holds one

  const Nrf24::State between = expe > 4 ? Nrf24::State::power_down : Nrf24::State::standby1;
  std::vector<std::string> expected_lines = {"The transceiver nRF24L01 is on-line."};
  std::vector<int> expected_received;
  for (std::size_t k = 0; k < std::size(answered); ++k) {
    const int counter = kFirst + static_cast<int>(k);
    SCOPED_TRACE("frame " + std::to_string(counter) + (answered[k] ? ", answered" : ", missed"));
    s.machine().station()->settings.present = answered[k];
    const Picos from = s.now();
    s.run(2 * kSec);

    const auto on_air = counters_on_air(s, from);
    EXPECT_EQ(on_air, std::vector<int>(answered[k] ? 1 : 11, counter));
    expected_lines.push_back(log_line(expe, counter, answered[k] ? "[2E] OK" : "[1E] MAX RETRANSMIT"));
    if (answered[k]) expected_received.push_back(counter);
    EXPECT_EQ(s.machine().transceiver()->state(), between);
    EXPECT_EQ(s.machine().transceiver()->reg(0x17) & 0x10, 0x10) << "TX FIFO not empty between frames";
  }
  EXPECT_EQ(s.console(), expected_lines);
  EXPECT_EQ(counters_received(s), expected_received);
  EXPECT_EQ(s.backup(1), static_cast<std::uint32_t>(kFirst + std::size(answered)));
}

INSTANTIATE_TEST_SUITE_P(Experiments, MissedFrames, ::testing::Values(3, 5),
                         [](const auto& info) { return "expe" + std::to_string(info.param); });

// A lossy air (60 % of packets and acknowledgements lost): frames end either way, some
// after a few attempts. Each line's outcome is its own frame's: OK exactly when one of
// that frame's attempts was acknowledged, all of them on the air between the previous
// line and its own; and the chip is powered down after every frame.
TEST(Frames, LossyAirEachLineTellsItsOwnFrame) {
  BoardConfig config;
  config.loss = 0.6;
  config.seed = 3;
  Session s("expe_txrx", config);
  s.warm(5, 5).run(1 * kSec);
  Picos previous_line = s.now();
  int missed = 0, answered = 0;
  for (int counter = 5; counter < 15; ++counter) {
    SCOPED_TRACE("frame " + std::to_string(counter));
    s.run(2 * kSec);
    const auto lines = s.events(EventKind::uart, previous_line + 1);
    ASSERT_EQ(lines.size(), 1u);
    bool acked = false;
    for (const auto& r : s.events(EventKind::radio, previous_line, lines[0].t)) {
      EXPECT_EQ(std::stoi(r.radio().payload.substr(42, 2), nullptr, 16), counter);
      acked |= r.radio().acked == true;
    }
    EXPECT_TRUE(none(s.events(EventKind::radio, lines[0].t, s.now()))) << "an attempt after the line";
    const std::string text = lines[0].uart().text;
    EXPECT_EQ(text, log_line(5, counter, acked ? "[2E] OK" : "[1E] MAX RETRANSMIT"));
    (acked ? answered : missed) += 1;
    EXPECT_EQ(s.machine().transceiver()->state(), Nrf24::State::power_down);
    previous_line = lines[0].t;
  }
  EXPECT_GT(missed, 0);
  EXPECT_GT(answered, 0);
}

}  // namespace
