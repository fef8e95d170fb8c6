// Windows tied to events: how they are written, and their occurrences over a known trace
// (one per edge, per stay, per console line, overlapping or not, the N-th alone), each
// with its length and charge, an occurrence the run cut off left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "trace/event_window.h"

namespace bench {
namespace {

constexpr double kMa = 1e-3;

Picos ms(double v) { return static_cast<Picos>(v * 1e3) * (kMs / 1000); }

// 1 mA from 0; the LED (PB13) lit 100 ms every second from 1 s, 3 mA more while lit;
// "OK" on the console at 1.5 s and 3.5 s, "go" at 2.5 s; Stop 1 at 10 uA from 4.2 s to
// 4.6 s and from 4.8 s to the end (5 s).
std::vector<Event> trace() {
  std::vector<Event> e;
  e.push_back({0, ModeEvent{ChipMode::Run}});
  e.push_back({0, CurrentEvent{{kMa, 0, 0}, Sureness::estimate}});
  for (int s = 1; s <= 4; ++s) {
    e.push_back({ms(1000.0 * s), PinEvent{"PB13", true}});
    e.push_back({ms(1000.0 * s), CurrentEvent{{kMa, 0, 3 * kMa}, Sureness::estimate}});
    e.push_back({ms(1000.0 * s + 100), PinEvent{"PB13", false}});
    e.push_back({ms(1000.0 * s + 100), CurrentEvent{{kMa, 0, 0}, Sureness::estimate}});
    if (s < 4) e.push_back({ms(1000.0 * s + 500), UartEvent{s == 2 ? "go" : "frame OK"}});
  }
  for (const auto& [from, to] : {std::pair{4200.0, 4600.0}, std::pair{4800.0, -1.0}}) {
    e.push_back({ms(from), ModeEvent{ChipMode::Stop1}});
    e.push_back({ms(from), CurrentEvent{{10e-6, 0, 0}, Sureness::estimate}});
    if (to < 0) break;
    e.push_back({ms(to), ModeEvent{ChipMode::Run}});
    e.push_back({ms(to), CurrentEvent{{kMa, 0, 0}, Sureness::estimate}});
  }
  std::stable_sort(e.begin(), e.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
  return e;
}

struct Measured {
  EventWindowMeasurement m;
  std::vector<Occurrence> each;
};
Measured measure(const std::string& text, Picos end = ms(5000)) {
  EventWindowTracker t(parse_event_window(text));
  Measured out;
  t.on_occurrence = [&](const Occurrence& o) { out.each.push_back(o); };
  for (const auto& e : trace()) t.event(e);
  out.m = t.finish(end);
  return out;
}

TEST(EventWindow, OccurrencesOverAKnownTrace) {
  const struct {
    const char* window;
    std::uint64_t count, left_open;
    double first_from_ms, first_length_ms, first_charge_mc;
  } cases[] = {
      {"PB13:rise..PB13:rise", 3, 1, 1000, 1000, 1.3},       // LED periods: 100 ms at 4 mA, 900 at 1
      {"PB13:rise..PB13:fall", 4, 0, 1000, 100, 0.4},        // the flashes
      {"PB13:rise#2..+250ms", 1, 0, 2000, 250, 0.55},        // the second flash alone
      {"PB13:rise..+1.5s", 3, 1, 1000, 1500, 2.1},           // overlapping; the one from 4 s ends after the run
      {"stop1", 1, 1, 4200, 400, 0.004},                     // the last stay is cut off by the end
      {"stop1..end", 2, 0, 4200, 800, 0.206},                // 0.4 s at 10 uA, 0.2 at 1 mA, 0.2 at 10 uA
      {"console:/OK$/..console:/go/", 1, 1, 1500, 1000, 1.3},  // to the next "go"; the second OK never sees one
      {"console:/OK$/..+100ms", 2, 0, 1500, 100, 0.1},
      {"2s..PB13:fall", 1, 0, 2000, 100, 0.4},
      {"PC10:rise..+1s", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Measured r = measure(c.window);
    EXPECT_EQ(r.m.count, c.count) << c.window;
    EXPECT_EQ(r.m.left_open, c.left_open) << c.window;
    ASSERT_EQ(r.each.size(), c.count) << c.window;
    if (!c.count) continue;
    EXPECT_EQ(r.each[0].from, ms(c.first_from_ms)) << c.window;
    EXPECT_EQ(r.each[0].to - r.each[0].from, ms(c.first_length_ms)) << c.window;
    EXPECT_NEAR(r.each[0].charge.total() * 1e3, c.first_charge_mc, 1e-9) << c.window << ", mC";
    EXPECT_EQ(r.m.sureness, Sureness::estimate);
  }
}

TEST(EventWindow, FiguresPerOccurrenceAndTogether) {
  const Measured r = measure("PB13:rise..PB13:fall");
  EXPECT_EQ(r.m.count, 4u);
  EXPECT_NEAR(r.m.length_s.mean(), 0.1, 1e-12);
  EXPECT_NEAR(r.m.average_a.min, 4 * kMa, 1e-12) << "every flash at 1 mA + 3 mA";
  EXPECT_NEAR(r.m.average_a.max, 4 * kMa, 1e-12);
  EXPECT_NEAR(r.m.charge_c.mean(), 0.4e-3, 1e-12);
  EXPECT_EQ(r.m.time, ms(400));
  EXPECT_NEAR(r.m.charge.led, 4 * 0.1 * 3 * kMa, 1e-12) << "C";
  EXPECT_NEAR(r.m.average(), 4 * kMa, 1e-12);
}

TEST(EventWindow, HowOneIsWritten) {
  const auto w = parse_event_window("console:/a..b/#2..PC10:fall");
  EXPECT_EQ(w.start.kind, EventMark::Kind::console);
  EXPECT_EQ(w.start.pattern, "a..b") << "the pattern keeps its dots";
  EXPECT_EQ(w.start.nth, 2u);
  EXPECT_EQ(w.end, EventWindowDef::End::mark);
  EXPECT_FALSE(w.end_mark.rise);
  EXPECT_FALSE(parse_event_window("2s..5s").by_events()) << "two times: a plain window";
  EXPECT_TRUE(parse_event_window("2s..+1s").by_events());
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"stop9", "expected FROM..TO"},
      {"PB12:rise..+1s", "not traced"},
      {"PB13:up..+1s", "PB13:rise or PB13:fall"},
      {"PB13:rise..+0s", "no length"},
      {"PB13:rise..+soon", "not a duration"},
      {"PB13:rise#0..+1s", "count from #1"},
      {"PB13:rise#x..+1s", "occurrence number"},
      {"PB13:rise..PB13:fall#2", "#N picks the occurrence of a start"},
      {"2s#2..+1s", "#N goes with an event"},
      {"console:/(/..+1s", "bad regular expression"},
      {"console:/OK..+1s", "console:/PATTERN/"},
      {"later..+1s", "neither a time"},
  };
  for (const auto& b : bad) {
    try {
      parse_event_window(b.text);
      ADD_FAILURE() << "accepted " << b.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.reason), std::string::npos) << b.text << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace bench
