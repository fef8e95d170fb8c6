// The readable timeline groups what a person would group: LED flashes of one length at
// one period, a clock-monitor burst, Sleep between ticks, the attempts of one radio frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "trace/timeline.h"

namespace bench {
namespace {

// Events as a run hands them over: in time order.
struct Trace {
  std::vector<Event> events;
  void emit(Picos t, Event::What what) { events.push_back({t, std::move(what)}); }
  std::string timeline(Picos end) {
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
    EventLog log;
    log.retain(true);
    for (auto& e : events) log.emit(e.t, e.what);
    std::ostringstream out;
    print_timeline(log, end, out);
    return out.str();
  }
};

void level(Trace& log, Picos t, const char* pin, int l) { log.emit(t, PinEvent{pin, l != 0}); }

TEST(Timeline, GroupsFlashesBurstsSleepAndFrameAttempts) {
  Trace log;
  log.emit(0, ResetEvent{"power-on"});
  log.emit(0, ClockEvent{80'000'000, 80'000'000, 1, 4, "PLL", false});
  for (int i = 1; i <= 3; ++i) {  // three 50 ms flashes every 2 s
    level(log, i * 2 * kSec, "PB13", 1);
    level(log, i * 2 * kSec + 50 * kMs, "PB13", 0);
  }
  for (int i = 1; i <= 100; ++i) level(log, i * 10 * kMs, "PC10", i % 2);  // 50 Hz for 1 s
  for (int i = 0; i < 5; ++i) {  // Sleep between ticks
    log.emit(2 * kSec + i * 10 * kMs, ModeEvent{ChipMode::Sleep});
    log.emit(2 * kSec + i * 10 * kMs + 5 * kUs, ModeEvent{ChipMode::Run});
  }
  log.emit(3 * kSec, ModeEvent{ChipMode::Stop1});
  log.emit(11 * kSec, ModeEvent{ChipMode::Run});
  const std::string payload(64, '0');
  for (int a = 1; a <= 3; ++a)
    log.emit(4 * kSec + a * kMs, RadioEvent{payload, a, a == 3, 60});
  for (int i = 0; i < 400; ++i) log.emit(5 * kSec + i * kUs, SpiEvent{{0x07, 0xFF}, {0x0E, 0x0E}, 5 * kSec + i * kUs});
  log.emit(5 * kSec + kMs, SpiEvent{{}, {}, 5 * kSec + kMs});
  log.emit(6 * kSec, UartEvent{"hello"});
  log.emit(7 * kSec, BackupEvent{1, 8});

  const std::string t = log.timeline(12 * kSec);
  for (const char* expected :
       {"reset (power-on)", "clock: SYSCLK 80.000 MHz from PLL, range 1, 4 flash wait states",
        "LED flashes 50.0 ms every 2.000 s, 3 flashes", "clock monitor toggling at 50.00 Hz, 50 periods",
        "Sleep mode between interrupts, 5 wake-ups", "stop1 entered, left after 8.000000 s",
        "3 attempts, acknowledged", "SPI: 400 transactions", "console: hello", "backup register 1 <- 8"})
    EXPECT_NE(t.find(expected), std::string::npos) << expected << "\n" << t;
  EXPECT_EQ(t.find("SPI: 1 transaction"), std::string::npos) << "a CSN pulse with no bytes is no transaction\n" << t;
  // Lines come in time order.
  EXPECT_LT(t.find("reset (power-on)"), t.find("LED flashes"));
  EXPECT_LT(t.find("LED flashes"), t.find("stop1 entered"));
}

// The MSI's lock to the LSE outlives a Stop exit on HSI16, but the clock line names it only
// when the MSI is what SYSCLK runs from.
TEST(Timeline, TheLockToTheLseIsNamedOnlyForTheMsi) {
  Trace log;
  log.emit(0, ClockEvent{23'986'176, 23'986'176, 2, 3, "MSI", true});
  log.emit(kSec, ClockEvent{16'000'000, 16'000'000, 2, 3, "HSI16", true});
  const std::string t = log.timeline(2 * kSec);
  EXPECT_NE(t.find("from MSI (locked to the LSE)"), std::string::npos) << t;
  EXPECT_NE(t.find("from HSI16, range 2"), std::string::npos) << t;
}

// A notice (the station's reason for not answering, a console at the wrong rate) is what a
// person would notice on the bench: it reads as a note, without the firmware's place.
TEST(Timeline, NoticesReadAsNotes) {
  Trace log;
  log.emit(kSec, DiagEvent{DiagLevel::Notice, "station: frame on channel 96, listening on 60", 0x100, "main"});
  log.emit(kSec + kMs, DiagEvent{DiagLevel::GuestError, "USART2 TDR written", 0x200, "UART_SendChar"});
  const std::string t = log.timeline(2 * kSec);
  EXPECT_NE(t.find("note: station: frame on channel 96, listening on 60\n"), std::string::npos) << t;
  EXPECT_NE(t.find("!! guest-error: USART2 TDR written in UART_SendChar"), std::string::npos) << t;
}

// A long run prints as it goes: a line is written once what it sums up is over and no
// group begun before it is still open, and repeated diagnostics read as one line.
TEST(Timeline, WritesEachLineOnceItsGroupIsOver) {
  std::ostringstream out;
  TimelinePrinter p(out);
  auto feed = [&p](Picos t, Event::What what, std::uint64_t repeat = 1) {
    Event e{t, std::move(what)};
    e.repeat = repeat;
    e.last_t = t + (repeat - 1) * kMs;
    p.event(e);
  };
  feed(0, ResetEvent{"power-on"});
  feed(1 * kSec, UartEvent{"first"});
  feed(2 * kSec, PinEvent{"PB13", true});
  feed(2 * kSec + 50 * kMs, PinEvent{"PB13", false});
  feed(3 * kSec, UartEvent{"second"});
  feed(5 * kSec, DiagEvent{DiagLevel::GuestError, "write to a read-only field", 0x08000100, "main"}, 1000);
  EXPECT_NE(out.str().find("console: first"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("console: second"), std::string::npos) << "the flashes begun before it may go on\n" << out.str();

  feed(10 * kSec, UartEvent{"third"});
  p.finish(11 * kSec);
  const std::string t = out.str();
  EXPECT_LT(t.find("LED flash 50.0 ms"), t.find("console: second")) << t;
  EXPECT_NE(t.find("!! guest-error: write to a read-only field in main, 1000 times until 5.999000 s"), std::string::npos) << t;
  EXPECT_NE(t.find("console: third"), std::string::npos) << t;
}

// Flashes at a steady period end when the next one does not come in time, a clock-monitor
// burst when its pin stays still for 30 ms: their lines come out then, not at the end.
TEST(Timeline, GroupsEndWhenTheirNextEdgeIsOverdue) {
  std::ostringstream out;
  TimelinePrinter p(out);
  for (int i = 1; i <= 3; ++i) {
    p.event({i * 2 * kSec, PinEvent{"PB13", true}});
    p.event({i * 2 * kSec + 50 * kMs, PinEvent{"PB13", false}});
  }
  for (int i = 1; i <= 10; ++i) p.event({7 * kSec + i * 10 * kMs, PinEvent{"PC10", i % 2 == 1}});
  p.event({10 * kSec, UartEvent{"later"}});
  const std::string before_end = out.str();
  EXPECT_NE(before_end.find("LED flashes 50.0 ms every 2.000 s, 3 flashes"), std::string::npos) << before_end;
  EXPECT_NE(before_end.find("clock monitor toggling at 50.00 Hz, 5 periods, stops at 7.100 s"), std::string::npos)
      << before_end;
  p.finish(11 * kSec);
  EXPECT_NE(out.str().find("console: later"), std::string::npos) << out.str();
}

// A reset or power cut ends what the firmware was doing: the clock-monitor burst and the
// LED series stop there (the restarted firmware's are new ones), and a console line the
// reset cut off stands alone.
TEST(Timeline, AResetOrPowerCutEndsBurstsAndFlashSeries) {
  for (const bool power_cut : {false, true}) {
    Trace log;
    log.emit(0, ResetEvent{"power-on"});
    auto flash = [&](Picos t) {
      level(log, t, "PB13", 1);
      level(log, t + 50 * kMs, "PB13", 0);
    };
    flash(1 * kSec);
    flash(3 * kSec);
    for (int i = 1; i <= 399; ++i) level(log, i * 10 * kMs, "PC10", i % 2);  // 50 Hz up to 3.99 s
    log.emit(4 * kSec, UartEvent{"Message a transmettre:>45", true});
    log.emit(4 * kSec, ModeEvent{ChipMode::Off});
    log.emit(4 * kSec + kMs, ResetEvent{power_cut ? "power-on" : "pin"});
    log.emit(4 * kSec + kMs, ModeEvent{ChipMode::Run});
    // The restarted firmware toggles again at once, with flashes at the same period.
    for (int i = 1; i <= 100; ++i) level(log, 4 * kSec + kMs + i * 10 * kMs, "PC10", i % 2);
    flash(5 * kSec);
    flash(7 * kSec);
    log.emit(5 * kSec, UartEvent{"The transceiver nRF24L01 is on-line."});

    const std::string t = log.timeline(8 * kSec);
    for (const char* expected :
         {"clock monitor toggling at 50.00 Hz, 199 periods, stops at 3.990 s",
          "LED flashes 50.0 ms every 2.000 s, 2 flashes up to 3.000 s",
          "console (cut off mid-line): Message a transmettre:>45\n",
          "clock monitor toggling at 50.00 Hz, 50 periods, stops at 5.001 s",
          "LED flashes 50.0 ms every 2.000 s, 2 flashes up to 7.000 s", "console: The transceiver"})
      EXPECT_NE(t.find(expected), std::string::npos) << expected << "\n" << t;
  }
}

// The button as the person worked it: each press and release, with how long it was held
// (through a reset too), and nothing for a level the pin already had.
TEST(Timeline, ShowsTheButtonPressesAndReleases) {
  Trace log;
  level(log, 0, "PC13", 1);  // released at the power-on
  level(log, 3 * kSec, "PC13", 0);
  level(log, 3 * kSec + 200 * kMs, "PC13", 1);
  level(log, 4 * kSec, "PC13", 0);
  log.emit(4 * kSec, ModeEvent{ChipMode::Off});
  log.emit(4 * kSec + kMs, ResetEvent{"pin"});
  level(log, 5 * kSec, "PC13", 1);
  level(log, 6 * kSec, "PC13", 0);  // still held at the end
  const std::string t = log.timeline(7 * kSec);
  EXPECT_EQ(t,
            "    3.000000 s  button pressed\n"
            "    3.200000 s  button released, held 0.200 s\n"
            "    4.000000 s  button pressed\n"
            "    4.000000 s  chip off (reset held or supply cut)\n"
            "    4.001000 s  reset (pin)\n"
            "    5.000000 s  button released, held 1.000 s\n"
            "    6.000000 s  button pressed\n");
}

// A long wait: the LED flashing every 2 s and Sleep between 10 ms ticks never end, yet
// the lines after them come out within a minute of board time, and the groups written as
// they stand add up to every flash and every wake-up.
TEST(Timeline, GroupsThatNeverEndAreWrittenAsTheyGoWithNothingLost) {
  std::ostringstream out;
  TimelinePrinter p(out);
  p.event({0, ResetEvent{"power-on"}});
  const Picos end = 10 * 60 * kSec;
  bool console_seen_in_time = false;
  for (Picos t = 10 * kMs; t < end; t += 10 * kMs) {
    p.event({t, ModeEvent{ChipMode::Sleep}});
    p.event({t + 9 * kMs, ModeEvent{ChipMode::Run}});
    if (t % (2 * kSec) == 0) {
      p.event({t + 9 * kMs, PinEvent{"PB13", true}});
      p.event({t + 309 * kMs, PinEvent{"PB13", false}});
    }
    if (t == 30 * kSec) p.event({t + 9 * kMs, UartEvent{"waiting"}});
    if (t == 95 * kSec) console_seen_in_time = out.str().find("console: waiting") != std::string::npos;
  }
  p.finish(end);
  const std::string t = out.str();
  EXPECT_TRUE(console_seen_in_time) << "a line 30 s into the wait still held back at 95 s";
  EXPECT_NE(t.find("(going on)"), std::string::npos) << t;
  long flashes = 0, wake_ups = 0;
  std::istringstream lines(t);
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find(" flashes up to "); at != std::string::npos)
      flashes += std::stol(line.substr(line.rfind(", ", at) + 2));
    if (const auto at = line.find("between interrupts, "); at != std::string::npos)
      wake_ups += std::stol(line.substr(at + 20));
  }
  EXPECT_EQ(flashes, 299) << "LED flashes from 2 s to 598 s\n" << t;
  EXPECT_EQ(wake_ups, 59'999) << "Sleep wake-ups from 10 ms to 599.99 s\n" << t;
}

// The LED lit, or the chip in Stop, for longer than that: the start is written at once,
// the end when it comes.
TEST(Timeline, ALongLightingOrStopIsWrittenAtItsStartAndItsEnd) {
  std::ostringstream out;
  TimelinePrinter p(out);
  p.event({kSec, PinEvent{"PB13", true}});
  p.event({2 * kSec, ModeEvent{ChipMode::Stop1}});
  p.event({100 * kSec, CurrentEvent{{2e-6, 0, 0}, Sureness::estimate}});  // the supply moves in Stop
  p.event({300 * kSec, ModeEvent{ChipMode::Run}});
  p.event({301 * kSec, UartEvent{"awake"}});
  p.event({400 * kSec, PinEvent{"PB13", false}});
  EXPECT_NE(out.str().find("console: awake"), std::string::npos) << out.str();
  p.finish(500 * kSec);
  EXPECT_EQ(out.str(),
            "    1.000000 s  LED on\n"
            "    2.000000 s  stop1 entered\n"
            "  300.000000 s  stop1 left after 298.000000 s\n"
            "  301.000000 s  console: awake\n"
            "  400.000000 s  LED off, lit 399.000 s\n");
}

}  // namespace
}  // namespace bench
