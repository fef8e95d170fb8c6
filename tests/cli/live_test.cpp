// Watching the board live: pacing board time to a wall clock (fast, slow and stalling
// hosts, on a fake clock), the clock-monitor probe reading, the live line's layout and
// cuts, and the view of a running image.
#include "board/live_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "trace/measure.h"

namespace bench {
namespace {

// A wall clock that moves only when the pacer sleeps or the fake host works.
class FakeClock : public WallClock {
 public:
  Picos now() override { return now_; }
  void sleep_until(Picos t) override {
    // Going only forward means a deadline already past returns at once, so a late pacer gains no
    // time back by sleeping.
    if (t > now_) now_ = t;
  }
  void spend(Picos d) { now_ += d; }

 private:
  Picos now_ = 1000 * kSec;  // any epoch
};

// A board whose every slice costs the host some wall time.
struct FakeHost {
  // Declared before `wall0`, whose initialiser reads it: members are initialised in declaration
  // order.
  FakeClock clock;
  std::function<Picos(Picos from, Picos to)> cost = [](Picos, Picos) { return Picos{0}; };
  Picos board = 0;
  // Slice times are kept relative to this start, so they compare directly with board time, which
  // starts at 0.
  Picos wall0 = clock.now();
  struct Slice {
    Picos target, wall_at_start;
  };
  std::vector<Slice> slices;
  int views = 0;

  PaceHooks hooks() {
    PaceHooks h;
    // The hooks capture `this`, so the host must outlive them. The order inside matters: the wall
    // time is noted before the slice's cost is spent, and `cost` sees the old `board` as the
    // slice's start.
    h.run_until = [this](Picos target) {
      slices.push_back({target, clock.now() - wall0});
      clock.spend(cost(board, target));
      board = target;
      return true;
    };
    h.view = [this](Picos, Picos) { ++views; };
    return h;
  }
};

struct HostCase {
  const char* name;
  Picos cost_per_slice;     // every 5 ms slice
  // A `stall` of 0 means no stall.
  Picos stall_at, stall;    // one slice starting at `stall_at` costs `stall` instead
  Picos late_min, late_max;
  Picos wall_min, wall_max;  // wall time of the whole second of board time
};

TEST(PacingTest, BoardTimeFollowsTheWallClockAndNeverRunsAhead) {
  // With 5 ms slices that wait for their target, the fast host starts the last slice at 1000 ms
  // and ends at 1001 ms. The 40 ms hiccup leaves a slice ending at 545 ms with the next due at 510
  // ms; gaining 4 ms a slice makes that up within the second. The 2 s stall ends at 2505 ms, 1995
  // ms behind, and that lag stays. At 10 ms a slice the last one starts near 5 + 199 * 10 = 1995
  // ms for a target of 1000 ms, hence about 995 ms late.
  const HostCase cases[] = {
      {"fast host", 1 * kMs, 0, 0, 0, 0, 1000 * kMs, 1002 * kMs},
      {"short hiccup is made up", 1 * kMs, 500 * kMs, 40 * kMs, 0, 0, 1000 * kMs, 1002 * kMs},
      {"stall is given up", 1 * kMs, 500 * kMs, 2 * kSec, 1990 * kMs, 2000 * kMs, 2990 * kMs, 3002 * kMs},
      {"host at half speed runs late", 10 * kMs, 0, 0, 950 * kMs, 1000 * kMs, 1950 * kMs, 2011 * kMs},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    // `c.stall` is tested first because a case without a stall has `stall_at` 0, which would match
    // the very first slice and make it free.
    host.cost = [&c](Picos from, Picos) { return c.stall && from == c.stall_at ? c.stall : c.cost_per_slice; };
    const PaceResult r = run_paced(host.clock, 0, kSec, host.hooks());

    EXPECT_EQ(r.end, PaceEnd::reached);
    EXPECT_EQ(host.board, kSec);
    // 1 s of board time in 5 ms slices.
    EXPECT_EQ(host.slices.size(), 200u);
    // A slice may start only once the wall clock has reached its end, so the board is at or behind
    // real time even before the slice's cost is added.
    for (const auto& s : host.slices) ASSERT_LE(s.target, s.wall_at_start) << "board ahead of the wall clock";
    EXPECT_GE(r.late, c.late_min);
    EXPECT_LE(r.late, c.late_max);
    const Picos wall = host.clock.now() - host.wall0;
    EXPECT_GE(wall, c.wall_min);
    EXPECT_LE(wall, c.wall_max);
  }
}

TEST(PacingTest, AfterAStallTheBoardGoesOnAtWallClockSpeedInsteadOfRacing) {
  FakeHost host;
  host.cost = [](Picos from, Picos) { return from == 200 * kMs ? 3 * kSec : 1 * kMs; };
  const PaceResult r = run_paced(host.clock, 0, kSec, host.hooks());
  EXPECT_GE(r.late, 2990 * kMs);
  // Slice i starts at board time i * 5 ms, so slice 40 is the one that stalls and 41 is the first
  // after it. The gap from 41 to 42 is the first between two slices that both start after the
  // stall. A pacer that raced to catch up would leave gaps of only 1 ms, the cost of a slice.
  for (std::size_t i = 42; i < host.slices.size(); ++i)
    EXPECT_GE(host.slices[i].wall_at_start - host.slices[i - 1].wall_at_start, 5 * kMs) << "slice " << i;
}

TEST(PacingTest, StopsWhenTheBoardStopsOrThePersonQuits) {
  {
    FakeHost host;
    PaceHooks h = host.hooks();
    // Replaces the recording hook, so `host.board` stays at 0 and the result has to come from the
    // pacer's own count. The slice with target 300 ms is the first refused.
    h.run_until = [&](Picos t) { return t < 300 * kMs; };
    const PaceResult r = run_paced(host.clock, 0, kSec, h);
    EXPECT_EQ(r.end, PaceEnd::board_stopped);
    EXPECT_EQ(r.board, 295 * kMs);  // the last slice that ran in full
  }
  {
    // No end: the run goes on until the person quits.
    FakeHost host;
    PaceHooks h = host.hooks();
    // 42 s is a whole number of 5 ms slices, so the run ends on it exactly. The fake clock lets
    // these 42 s pass without any real waiting.
    h.between_slices = [&] { return host.board < 42 * kSec; };
    const PaceResult r = run_paced(host.clock, 0, kNever, h);
    EXPECT_EQ(r.end, PaceEnd::quit);
    EXPECT_EQ(r.board, 42 * kSec);
  }
}

TEST(PacingTest, TheViewIsRefreshedTenTimesASecondAndAtBothEnds) {
  FakeHost host;
  host.cost = [](Picos, Picos) { return 1 * kMs; };
  std::vector<Picos> seen;
  PaceHooks h = host.hooks();
  h.view = [&](Picos board, Picos) { seen.push_back(board); };
  run_paced(host.clock, 0, 2 * kSec, h);
  // Refreshes at 0, 100 ms and so on up to 2 s make 21; the bounds leave room for a slice's delay
  // or an extra view at the end.
  ASSERT_GE(seen.size(), 20u);
  EXPECT_LE(seen.size(), 23u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 2 * kSec);
}

// A square wave on the probe: rising edges every `period` from `start`, `count` periods.
void square_wave(PinWatch& w, Picos start, Picos period, int count) {
  // Edges come out in time order, the last one falling at start + (count - 1) * period + period /
  // 2. Waves fed to the same watch must follow each other in time.
  for (int i = 0; i < count; ++i) {
    w.edge(start + i * period, true);
    w.edge(start + i * period + period / 2, false);
  }
}

TEST(PinWatchTest, ReadsASquareWaveOrASteadyLevel) {
  struct Case {
    const char* name;
    Picos period;
    int periods;
    Picos looked_after;  // after the last falling edge
    bool level;
    ProbeReading::Kind kind;
    double hz;
  };
  // The slow MSI row is 1 / 20.09 ms = 49.776 Hz. The stopped rows look 100 ms, five whole
  // periods, after the last edge. Two periods are too few to call a frequency, and a 1 s period is
  // too slow to count as toggling.
  const Case cases[] = {
      {"50 Hz tick", 20 * kMs, 100, 1 * kMs, false, ProbeReading::Kind::toggling, 50.0},
      {"slow MSI", 20090 * kUs, 100, 1 * kMs, false, ProbeReading::Kind::toggling, 49.776},
      {"stopped low", 20 * kMs, 100, 100 * kMs, false, ProbeReading::Kind::low, 0},
      {"stopped high", 20 * kMs, 100, 100 * kMs, true, ProbeReading::Kind::high, 0},
      {"two periods only", 20 * kMs, 2, 1 * kMs, false, ProbeReading::Kind::low, 0},
      {"1 Hz blink is a level", 1 * kSec, 10, 1 * kMs, true, ProbeReading::Kind::high, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinWatch w;
    square_wave(w, 2 * kSec, c.period, c.periods);
    // For the 50 Hz row: 2 s + 99 * 20 ms + 10 ms = 3.99 s, looked at 1 ms later.
    const Picos last_fall = 2 * kSec + (c.periods - 1) * c.period + c.period / 2;
    // The wave ends on a falling edge, yet "stopped high" expects high: a steady reading takes its
    // level from the argument, not from the last edge seen.
    const ProbeReading r = w.at(last_fall + c.looked_after, c.level);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_NEAR(r.hz, c.hz, 0.001);
  }
}

TEST(PinWatchTest, FollowsAChangeOfFrequencyWithinItsWindow) {
  PinWatch w;
  square_wave(w, 0, 20 * kMs, 100);         // 50 Hz up to 2 s
  // The first wave's last edge falls at 1.99 s, so the edges stay in order. By 3.5 s the faster
  // wave has run for 1.5 s; any 50 Hz periods still counted would pull the result below 100.
  square_wave(w, 2 * kSec, 10 * kMs, 150);  // then 100 Hz
  EXPECT_NEAR(w.at(3500 * kMs, false).hz, 100.0, 0.001);
}

TEST(LiveLineTest, CurrentsInTheUnitAPersonReads) {
  // The micro sign is written as its two UTF-8 bytes, and the literal is split before the "A"
  // because A is a hex digit and would be read as part of the escape.
  const std::pair<double, const char*> cases[] = {
      {0.0123, "12.30 mA"}, {7.85e-3, "7.85 mA"},  {1e-3, "1.00 mA"}, {345.6e-6, "345.6 \xC2\xB5" "A"},
      {1.9e-6, "1.9 \xC2\xB5" "A"}, {30e-9, "30 nA"}, {0.0, "0 nA"},
  };
  for (const auto& [amps, text] : cases) EXPECT_EQ(format_current(amps), text) << amps;
}

std::size_t columns(const std::string& s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so the two-byte micro sign is
  // one column. This takes every character to be one column wide.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A stray
    // continuation byte gets 0 and fails, which is how a cut in the middle of a character shows.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

LiveState waiting_state() {
  LiveState s;
  s.t = 12345 * kMs;
  s.led = true;
  s.clock_monitor = {ProbeReading::Kind::toggling, 50.23};
  s.mode = ChipMode::Run;
  s.amps = 9.87e-3;
  s.console = "Message a transmettre:>456D697373696F6E207061717565745F455850015F0100000000000000000000<: [2E] OK";
  return s;
}

TEST(LiveLineTest, ShowsEveryFieldOnAWideTerminal) {
  EXPECT_EQ(live_line(waiting_state(), 200),
            "  12.345 s  LED on   PC10 50.2 Hz    run        9.87 mA          \xE2\x80\xBA "
            "Message a transmettre:>456D697373696F6E207061717565745F455850015F0100000000000000000000<: [2E] OK");

  LiveState s = waiting_state();
  s.late = 1234 * kMs;
  s.led = false;
  s.button_pressed = true;
  s.clock_monitor = {ProbeReading::Kind::low, 0};
  s.mode = ChipMode::Stop2;
  s.amps = 1.9e-6;
  // With no console text, the marker before it goes too.
  s.console.clear();
  EXPECT_EQ(live_line(s, 200),
            "  12.345 s (1.234 s late)  LED off  PC10 low        stop2       1.9 \xC2\xB5" "A  button");
}

TEST(LiveLineTest, FitsTheTerminalKeepingBothEndsOfTheConsoleLine) {
  LiveState s = waiting_state();
  // The console text alone is 23 + 3 + 80 + 10 = 116 columns, so with the fields before it each
  // width below forces a cut. The three replacement characters take three bytes each, so counting
  // bytes instead of columns would miss the width.
  s.console = "Message a transmettre:>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(80, '0') + "<: [2E] OK";
  for (std::size_t width : {90u, 91u, 120u}) {
    SCOPED_TRACE(width);
    const std::string line = live_line(s, width);
    EXPECT_EQ(columns(line), width);
    EXPECT_TRUE(valid_utf8(line));
    EXPECT_NE(line.find("Message a"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 7), "[2E] OK") << line;
    EXPECT_NE(line.find("\xE2\x80\xA6"), std::string::npos) << line;
  }
  // Too narrow to promise both ends of the console text; what must still hold is the width, down
  // to 0, and whole characters.
  for (std::size_t width : {0u, 10u, 40u, 80u}) {
    SCOPED_TRACE(width);
    const std::string line = live_line(s, width);
    EXPECT_LE(columns(line), width);
    EXPECT_TRUE(valid_utf8(line));
  }
}

TEST(LiveMonitorTest, ShowsWhatTheRunningImageDoes) {
  Machine m;
  m.log().retain(true);
  m.load(std::string(FW_DIR) + "/expe_txrx.elf");
  m.power_on();
  // Attached before the run, so that it is there for the edges it reports on.
  LiveMonitor monitor(m);
  ASSERT_TRUE(m.run_until(4100 * kMs)) << m.failure();

  LiveState s = monitor.state(0);
  EXPECT_EQ(s.t, m.now());
  EXPECT_EQ(s.clock_monitor.kind, ProbeReading::Kind::toggling);
  // The log gives a second measurement of the same pin, over the last second before the reading.
  EXPECT_NEAR(s.clock_monitor.hz, *frequency_hz(m.log(), "PC10", 3100 * kMs, 4100 * kMs), 0.01);
  // `rfind` from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.console.rfind("Message a transmettre:>", 0), 0u) << s.console;
  EXPECT_EQ(s.mode, m.mode());
  EXPECT_EQ(s.amps, m.current().at(m.now()).total());
  EXPECT_GT(s.amps, 1e-3);
  EXPECT_FALSE(s.button_pressed);

  m.click_at(m.now());  // held 200 ms
  ASSERT_TRUE(m.run_for(100 * kMs)) << m.failure();
  // 100 ms into a 200 ms press.
  EXPECT_TRUE(monitor.state(0).button_pressed);

  // Experiment 1's press: Sleep between interrupts, the waiting loop and its probe stop.
  ASSERT_TRUE(m.run_for(1 * kSec)) << m.failure();
  s = monitor.state(0);
  EXPECT_FALSE(s.button_pressed);
  // Either steady level will do: where the probe stops depends on the moment of the press.
  EXPECT_NE(s.clock_monitor.kind, ProbeReading::Kind::toggling);
  EXPECT_EQ(s.led, m.pin('B', 13));
}

}  // namespace
}  // namespace bench
