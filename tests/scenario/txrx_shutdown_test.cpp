// expe_txrx on the bench, experiment 8: after the press the main loop powers the
// transceiver down over SPI, waits one Delay_ms(1) and enters Shutdown; 8 s later the
// RTC restarts the chip. The tick handler may send a frame meanwhile, on the same SPI
// link and without a lock: these scenarios show where the two meet and that the chip
// is powered down when the MCU shuts down, whatever the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "board/terminal.h"
#include "cpu/cpu.h"
#include "radio/nrf24.h"
#include "radio/station.h"
#include "support/bench_session.h"
#include "support/poll_budget.h"
#include "support/transceiver_watch.h"
#include "support/wakeup.h"

namespace {

using namespace bench;
using bench::test::counters_on_air;
using bench::test::counters_received;
using bench::test::hex_window;
using bench::test::lasted_between;
using bench::test::Session;

// The MOSI bytes of the chip-select windows from `from` on.
std::vector<std::string> mosi_from(const Session& s, Picos from, Picos to = kNever) {
  std::vector<std::string> out;
  for (const auto& w : s.windows(from, to)) out.push_back(w.mosi);
  return out;
}

// The start of the console line of an experiment-8 frame, up to the outcome.
std::string frame_line(int counter) {
  char c[3];
  std::snprintf(c, sizeof c, "%02X", counter);
  return std::string("Message a transmettre:>456D697373696F6E207061717565745F455850085F") + c +
         "00000000000000000000<: ";
}

using bench::test::AtShutdown;
using bench::test::watch_shutdown;

// After Shutdown: the restart by the RTC (armed before the power-down's windows), a new set-up (console line, SPI
// set up afresh, CONFIG rewritten) and, 2 s later, a frame that the station acknowledges.
void expect_restart_and_next_frame(Session& s, Picos armed, const AtShutdown& at, int counter) {
  const auto resets = s.events(EventKind::reset, at.t);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].reset().cause, "shutdown-wakeup");
  EXPECT_TRUE(bench::test::woke_by_the_rtc("the Shutdown", armed, resets[0].t));
  // A frame line that the Shutdown cut short runs into it (see FrameLineEndsBeforeShutdown).
  const std::string first = s.console(resets[0].t).front();
  const std::string online = "The transceiver nRF24L01 is on-line.";
  EXPECT_EQ(first.substr(first.size() - std::min(first.size(), online.size())), online);
  EXPECT_EQ(s.var("expe"), 8);
  const auto radio = s.events(EventKind::radio, resets[0].t);
  ASSERT_FALSE(radio.empty()) << "no frame after the restart";
  EXPECT_EQ(radio[0].radio().acked, true);
  EXPECT_EQ(counters_on_air(s, resets[0].t).front(), counter);
  EXPECT_EQ(s.machine().transceiver()->state(), Nrf24::State::power_down);
  EXPECT_EQ(s.machine().transceiver()->reg(0x00), 0x08);
}

// A press between frames: the loop's two windows (read CONFIG, write it with PWR_UP
// clear), Delay_ms(1), Shutdown with the chip powered down, and the frame counter going
// on after the restart.
TEST(TxrxExperiment8, PowerDownThenShutdownThenRestart) {
  Session s("expe_txrx");
  s.warm(8, 20).run(1 * kSec);
  AtShutdown at;
  watch_shutdown(s, at);
  const Picos press = s.now();
  s.press_in(0).run(12 * kSec);

  ASSERT_TRUE(at.seen);
  EXPECT_EQ(at.state, Nrf24::State::power_down);
  EXPECT_EQ(at.config, 0x08);
  const auto before = s.events(EventKind::spi, press, at.t);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(hex_window(before[0].spi().mosi), "00 FF");
  EXPECT_EQ(hex_window(before[1].spi().mosi), "20 08");
  EXPECT_TRUE(lasted_between("Delay_ms(1) before the Shutdown", before[1].t, at.t, 10 * kMs, 21 * kMs));
  EXPECT_TRUE(bench::test::none(s.events(EventKind::radio, 0, at.t))) << "the press came before the first frame";
  expect_restart_and_next_frame(s, before[0].t, at, 20);
}

// A warm experiment-8 board whose tick times are known from its LED flashes (ticks 200 and
// 400), pressed so that the tick handler latches the press on tick 599: the loop's
// power-down then comes right after tick 599, and Delay_ms(1) waits through tick 600,
// a frame tick.
class PressBeforeFrameTick {
 public:
  explicit PressBeforeFrameTick(Session& s) {
    s.warm(8, 20).run(4100 * kMs);
    const auto flashes = s.led_flashes();
    EXPECT_EQ(flashes.size(), 2u);
    if (flashes.size() != 2) return;
    tick_ = (flashes[1].start - flashes[0].start) / 200;
    tick400_ = flashes[1].start;
    s.machine().click_at(tick(598) + tick_ / 2);
  }
  // Start of the handler of tick n (n >= 400), within a few microseconds.
  Picos tick(int n) const { return tick400_ + (n - 400) * tick_; }
  Picos period() const { return tick_; }

 private:
  Picos tick_ = 10 * kMs;
  Picos tick400_ = 0;
};

// The natural meeting: the frame of tick 600 runs inside the loop's Delay_ms(1), between
// its power-down and the wait-for-interrupt. The frame powers the chip up, goes out and
// powers it down again; Shutdown follows with the chip down.
TEST(TxrxExperiment8, FrameInsideTheLoopsDelay) {
  Session s("expe_txrx");
  PressBeforeFrameTick board(s);
  AtShutdown at;
  watch_shutdown(s, at);
  s.run(board.tick(610) - s.now());
  EXPECT_EQ(s.var("blue_mode"), 1);
  s.run(10 * kSec);

  ASSERT_TRUE(at.seen);
  EXPECT_EQ(at.state, Nrf24::State::power_down);
  EXPECT_EQ(at.config, 0x08);
  EXPECT_TRUE(bench::test::happened_between("the Shutdown", at.t, board.tick(601), board.tick(603)));

  // The loop's power-down right after tick 599, then the whole frame of tick 600.
  const auto w = mosi_from(s, board.tick(599), at.t);
  ASSERT_GE(w.size(), 8u);
  EXPECT_EQ((std::vector<std::string>(w.begin(), w.begin() + 4)),
            (std::vector<std::string>{"00 FF", "20 08", "00 FF", "20 0A"}));
  EXPECT_EQ((std::vector<std::string>(w.end() - 2, w.end())), (std::vector<std::string>{"00 FF", "20 08"}));
  const auto loop_down = s.events(EventKind::spi, board.tick(599), board.tick(600));
  EXPECT_EQ(loop_down.size(), 2u);

  const auto frame = s.events(EventKind::radio, board.tick(600), at.t);
  ASSERT_EQ(frame.size(), 1u);
  EXPECT_EQ(frame[0].radio().acked, true);
  const auto& raw = s.machine().terminal().bytes();
  EXPECT_NE(std::string(raw.begin(), raw.end()).find(frame_line(22) + "[2E] OK"), std::string::npos);
  expect_restart_and_next_frame(s, loop_down.empty() ? at.t : loop_down.front().t, at, 23);
  EXPECT_EQ(counters_received(s), (std::vector<int>{20, 21, 22, 23}));
  EXPECT_EQ(s.backup(1), 24u);
}

// The frame of tick 600 ends its line with "\r\n" handed to the USART, whose last two
// characters still take some 170 us on the line; the handler returns, the overdue tick
// 601 ends Delay_ms(1) at once. The loop lets the line finish before the Shutdown, so the
// terminal gets the whole line and the next start's first line on a line of its own.
TEST(TxrxExperiment8, FrameLineEndsBeforeShutdown) {
  Session s("expe_txrx");
  PressBeforeFrameTick board(s);
  AtShutdown at;
  watch_shutdown(s, at);
  s.run(board.tick(610) - s.now());
  ASSERT_TRUE(at.seen);
  const auto& raw = s.machine().terminal().bytes();
  const std::string text(raw.begin(), raw.end());
  EXPECT_NE(text.find(frame_line(22) + "[2E] OK\r\n"), std::string::npos);
  EXPECT_EQ(s.machine().terminal().framing_errors(), 0u);
}

// Fast-forwards a transmission poll that nothing will end, as one would with a debugger:
// the poll budget is set to 0 so that the poll gives up at its next read, as it would
// after 1 048 576 reads.
void cut_poll_short(Session& s) {
  const auto budget = bench::test::find_poll_budget(s);
  ASSERT_TRUE(budget) << "no poll budget counting down on the stack";
  bench::test::set_poll_budget(s, *budget, 0);
}

// The harder meeting, forced with the debugger: right after the press, while the loop is
// inside its own power-down command (two chip-select windows), the tick is made to come
// at once, so the frame of tick 600 cuts into the command at a chosen point: at each
// edge of its chip-select windows and every 2 us from just before the command to just
// after it. The instants come from a run left alone, so the sweep follows the command
// wherever the code before it puts it.
//
// What the bench shows: at every point the chip is powered down when the MCU enters
// Shutdown, nothing hangs, and the restart sets everything up afresh. The frame itself
// does not always survive. A cut inside a window leaves the loop's byte in the SPI
// receive FIFO, so every read of the tick handler returns the byte before its own and
// each of its windows closes while its last byte is still on the wire (the chip drops
// it): the power-up and the payload are garbled and the poll only ends by its budget
// (a frame lost, its number used up), and CONFIG may keep other bits wrong (PWR_UP
// clear). In the firmware as it runs this cannot happen: the loop's command follows the
// tick that latched the press by some tens of microseconds and lasts some tens more, far
// from the next tick; FrameInsideTheLoopsDelay is the meeting that does happen.
TEST(TxrxExperiment8, TickCutsIntoTheLoopsPowerDown) {
  // Where the loop's command lies, on an untouched run: its chip-select edges.
  std::vector<Picos> edges;
  {
    Session probe("expe_txrx");
    PressBeforeFrameTick board(probe);
    probe.run(board.tick(601) - probe.now());
    const auto windows = probe.events(EventKind::spi, board.tick(599), board.tick(600));
    ASSERT_EQ(windows.size(), 2u) << "two windows: read CONFIG, write CONFIG";
    for (const auto& w : windows) edges.insert(edges.end(), {w.spi().start, w.t});
  }
  std::vector<Picos> cuts = edges;
  for (Picos t = edges.front() - 2 * kUs; t <= edges.back() + 2 * kUs; t += 2 * kUs) cuts.push_back(t);
  std::sort(cuts.begin(), cuts.end());

  for (const Picos cut : cuts) {
    SCOPED_TRACE("tick " + std::to_string((cut - edges.front()) / kNs) + " ns into the loop's command");
    BoardConfig config;
    config.strict = false;  // the cut command is misuse of the chip by design here
    Session s("expe_txrx", config);
    PressBeforeFrameTick board(s);
    AtShutdown shut;
    watch_shutdown(s, shut);

    // Tick 600 now: SysTick pended at once (ICSR.PENDSTSET) and its counter restarted
    // for a whole period, then the board runs until the handler has counted it.
    Machine& m = s.machine();
    ASSERT_TRUE(m.run_until(cut));
    m.cpu().nvic().write(0xD04, 1u << 26, 4);
    m.cpu().systick().write(0x8, 0, 4);
    for (int i = 0; i < 1000 && s.var("ticks") < 600; ++i) ASSERT_TRUE(m.run_until(m.now() + 100 * kNs));
    ASSERT_EQ(s.var("ticks"), 600);

    s.run(30 * kMs);
    for (int i = 0; i < 5 && m.pin('A', 8); ++i) {  // CE high: still polling
      cut_poll_short(s);
      s.run(1 * kMs);
    }
    ASSERT_FALSE(m.pin('A', 8)) << "the poll did not end";
    s.run(10 * kSec);

    ASSERT_TRUE(shut.seen) << "no Shutdown";
    EXPECT_EQ(shut.state, Nrf24::State::power_down);
    EXPECT_EQ(shut.config & 0x02, 0) << "PWR_UP left set";
    EXPECT_EQ(s.backup(1), 24u) << "the frame of tick 600 uses up its number, lost or not";
    expect_restart_and_next_frame(s, edges.front(), shut, 23);
  }
}

}  // namespace
