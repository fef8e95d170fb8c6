// The serial terminal fed by the USART2 model's TX line: clean text at the dividers the
// firmware computes for each clock, garbage and framing errors at a divider made for
// another clock, line splitting and error recovery.
#include "board/terminal.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "mcu/usart.h"

namespace bench {
namespace {

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() {
    usart.on_tx_level = [this](Picos t, bool level) { terminal.line_level(t, level); };
  }

  void start_usart(std::uint64_t kernel_hz, std::uint32_t brr, std::uint32_t cr1 = 0) {
    clocks.usart2 = kernel_hz;
    usart.write(Usart::kCr1, cr1 | Usart::kTe, 4);
    usart.write(Usart::kBrr, brr, 4);
    usart.write(Usart::kCr1, cr1 | Usart::kTe | Usart::kUe, 4);
  }
  // Sends like the firmware's polled output: wait for TXE, write TDR.
  void send(const std::string& text) {
    for (unsigned char c : text) {
      while (!(usart.read(Usart::kIsr, 4) & Usart::kTxe)) step();
      usart.write(Usart::kTdr, c, 4);
    }
    run_until(sched.now() + 2 * kMs);
  }
  void step() {
    sched.advance_to(sched.next_deadline());
    sched.run_due();
  }
  void run_until(Picos t) {
    while (sched.next_deadline() <= t) step();
    sched.advance_to(t);
  }

  Scheduler sched;
  RecordingReporter rep;
  FixedClocks clocks;
  Usart usart{sched, rep, clocks};
  Terminal terminal{sched};
};

struct Divider {
  std::uint64_t kernel_hz;
  std::uint32_t brr;
};

TEST_F(TerminalTest, EveryByteDecodesAtTheFirmwareDividers) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::deque<std::uint8_t> expected(all.begin(), all.end());
  // +0.06 %, +0.16 %, -0.79 % from 115200 baud.
  for (const Divider d : {Divider{80'000'000, 694}, Divider{24'000'000, 208}, Divider{4'000'000, 35}}) {
    Terminal fresh{sched};
    usart.on_tx_level = [&](Picos t, bool level) { fresh.line_level(t, level); };
    usart.reset();
    start_usart(d.kernel_hz, d.brr);
    send(all);
    EXPECT_EQ(fresh.bytes(), expected) << d.brr;
    EXPECT_EQ(fresh.framing_errors(), 0u) << d.brr;
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(TerminalTest, FirmwareTextArrivesAsLines) {
  std::vector<std::pair<std::string, Picos>> seen;
  terminal.on_line = [&](const Terminal::Line& line) { seen.emplace_back(line.text, line.t); };
  start_usart(4'000'000, 35);
  send("nRF24L01+ is online\r\n0A1B2C\r\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "nRF24L01+ is online");
  EXPECT_EQ(seen[1].first, "0A1B2C");
  EXPECT_LT(seen[0].second, seen[1].second);
  EXPECT_EQ(terminal.lines().size(), 2u);
  EXPECT_EQ(terminal.partial_line(), "");
}

TEST_F(TerminalTest, WrongDividerGivesGarbageAndFramingErrors) {
  // A few lines like the firmware's frame log. (A short text at a much faster rate can
  // happen to pass its few stop-bit samples, as on a real terminal.)
  std::string text;
  for (int i = 0; i < 4; ++i) text += "Frame 00112233445566778899AABBCCDDEEFF status 2E\r\n";
  // Dividers computed for one clock, used at another: 6x too fast, 6x and 3.3x too slow.
  for (const Divider d : {Divider{24'000'000, 35}, Divider{4'000'000, 208}, Divider{24'000'000, 694}}) {
    Terminal fresh{sched};
    usart.on_tx_level = [&](Picos t, bool level) { fresh.line_level(t, level); };
    usart.reset();
    start_usart(d.kernel_hz, d.brr);
    send(text);
    EXPECT_GT(fresh.framing_errors(), 0u) << d.kernel_hz << " / " << d.brr;
    EXPECT_NE(std::string(fresh.bytes().begin(), fresh.bytes().end()), text) << d.kernel_hz << " / " << d.brr;
    for (const auto& line : fresh.lines()) EXPECT_EQ(line.text.find("status 2E"), std::string::npos) << line.text;
  }
}

TEST_F(TerminalTest, ToleratesAFewPercentOfRateErrorButNotMore) {
  // The receiver samples each bit in its middle, so the stop bit of back-to-back
  // characters is read right up to about +-4.5 % of rate error.
  const struct {
    double error;
    bool clean;
  } cases[] = {{-0.03, true}, {+0.03, true}, {-0.07, false}, {+0.07, false}};
  const std::string text(20, 'U');
  for (const auto& c : cases) {
    Terminal fresh{sched};
    usart.on_tx_level = [&](Picos t, bool level) { fresh.line_level(t, level); };
    usart.reset();
    start_usart(static_cast<std::uint64_t>(694 * 115200 * (1 + c.error)), 694);
    send(text);
    EXPECT_EQ(fresh.framing_errors() == 0, c.clean) << c.error;
    EXPECT_EQ(std::string(fresh.bytes().begin(), fresh.bytes().end()) == text, c.clean) << c.error;
  }
}

TEST_F(TerminalTest, LineSplittingAndUnprintableBytes) {
  const struct {
    std::string sent;
    std::vector<std::string> lines;
    std::string partial;
  } cases[] = {
      {"one\r\ntwo\nthree", {"one", "two"}, "three"},
      {"\r\n\n", {"", ""}, ""},
      {"a\rb\n", {"a\xEF\xBF\xBD" "b"}, ""},                     // a lone CR is not a line end
      {"tab\there\x01\xB5\n", {"tab\there\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"end\r", {}, "end"},                                      // CR held until its LF comes
  };
  for (const auto& c : cases) {
    Terminal fresh{sched};
    usart.on_tx_level = [&](Picos t, bool level) { fresh.line_level(t, level); };
    usart.reset();
    start_usart(80'000'000, 694);
    send(c.sent);
    std::vector<std::string> lines;
    for (const auto& l : fresh.lines()) lines.push_back(l.text);
    EXPECT_EQ(lines, c.lines) << c.sent;
    EXPECT_EQ(fresh.partial_line(), c.partial) << c.sent;
    EXPECT_EQ(fresh.bytes().size(), c.sent.size());
  }
}

TEST_F(TerminalTest, ACutEndsTheTextSoFarAsACutLineOfItsOwn) {
  struct Seen {
    std::string text;
    bool cut;
    bool operator==(const Seen&) const = default;
  };
  const struct {
    std::string before_cut;
    std::vector<Seen> lines;  // then "next\n" is sent
  } cases[] = {
      {"Message a transmettre:>45", {{"Message a transmettre:>45", true}, {"next", false}}},
      {"done\r\n", {{"done", false}, {"next", false}}},  // at a line boundary nothing is cut
      {"end\r", {{"end", true}, {"next", false}}},          // the held CR is dropped with the cut
      {"", {{"next", false}}},
  };
  for (const auto& c : cases) {
    Terminal fresh{sched};
    std::vector<Seen> seen;
    fresh.on_line = [&](const Terminal::Line& l) { seen.push_back({l.text, l.cut}); };
    usart.on_tx_level = [&](Picos t, bool level) { fresh.line_level(t, level); };
    usart.reset();
    start_usart(80'000'000, 694);
    send(c.before_cut);
    fresh.cut_line();
    send("next\n");
    EXPECT_EQ(seen, c.lines) << c.before_cut;
    EXPECT_EQ(fresh.partial_line(), "");
  }
}

// A console that talks for hours, or never ends its line, costs bounded memory: the
// oldest lines go, and a line too long is ended where it reaches the limit.
TEST_F(TerminalTest, KeepsTheLatestLinesAndEndsALineThatNeverEnds) {
  start_usart(80'000'000, 694);
  std::string text;
  for (std::size_t i = 0; i <= Terminal::kKeptLines; ++i) text += std::to_string(i) + "\n";
  text += std::string(Terminal::kLongestLine + 5, 'y');
  std::vector<std::string> heard;
  terminal.on_line = [&](const Terminal::Line& line) { heard.push_back(line.text); };
  send(text);

  ASSERT_EQ(heard.size(), Terminal::kKeptLines + 2);  // every line reached the listener
  EXPECT_EQ(heard.front(), "0");
  ASSERT_EQ(terminal.lines().size(), Terminal::kKeptLines);
  EXPECT_EQ(terminal.lines().front().text, "2");
  EXPECT_EQ(terminal.lines()[terminal.lines().size() - 2].text, std::to_string(Terminal::kKeptLines));
  EXPECT_EQ(terminal.lines().back().text, std::string(Terminal::kLongestLine, 'y'));
  EXPECT_EQ(terminal.partial_line(), "yyyyy");
}

TEST_F(TerminalTest, LineTimeIsTheMiddleOfTheNewlineStopBit) {
  start_usart(80'000'000, 694);
  run_until(sched.now() + kMs);  // idle frame over
  const Picos t0 = sched.now();
  usart.write(Usart::kTdr, '\n', 4);
  run_until(t0 + kMs);
  ASSERT_EQ(terminal.lines().size(), 1u);
  // Start edge plus at most one sampling tick, then 9 bits and 9/16 at 115200 baud.
  const Picos tick = kSec / (16 * 115200);
  const Picos t = terminal.lines()[0].t - t0;
  EXPECT_GE(t, (9 * 16 + 9) * tick - 1);
  EXPECT_LE(t, (9 * 16 + 10) * tick + 1);
}

TEST_F(TerminalTest, RecoversAfterABreakAndIgnoresGlitches) {
  std::vector<std::uint8_t> seen;
  terminal.on_byte = [&](std::uint8_t b) { seen.push_back(b); };
  const Picos bit = kSec / 115200;
  // A glitch shorter than half a bit is no start bit.
  terminal.line_level(sched.now(), false);
  terminal.line_level(sched.now() + bit / 8, true);
  run_until(sched.now() + 20 * bit);
  EXPECT_TRUE(seen.empty());
  // A break: the line low for 30 bits reads as one 0x00 with a framing error, and the
  // receiver waits for the line to go high again.
  const Picos brk = sched.now();
  terminal.line_level(brk, false);
  run_until(brk + 30 * bit);
  terminal.line_level(brk + 30 * bit, true);
  run_until(brk + 31 * bit);
  EXPECT_EQ(seen, std::vector<std::uint8_t>{0x00});
  EXPECT_EQ(terminal.framing_errors(), 1u);
  // Then ordinary characters decode again.
  start_usart(80'000'000, 694);
  send("ok\n");
  ASSERT_EQ(terminal.lines().size(), 1u);
  EXPECT_EQ(terminal.lines()[0].text, "\xEF\xBF\xBDok");
}

TEST_F(TerminalTest, ParityIsCheckedWhenTheTerminalExpectsIt) {
  const struct {
    Terminal::Parity parity;
    unsigned errors;
  } cases[] = {{Terminal::Parity::kEven, 0}, {Terminal::Parity::kOdd, 3}};
  for (const auto& c : cases) {
    Terminal seven{sched, 115200, {7, c.parity}};
    usart.on_tx_level = [&](Picos t, bool level) { seven.line_level(t, level); };
    usart.reset();
    start_usart(80'000'000, 694, Usart::kPce);  // 7 data bits + even parity
    send("7E1");
    EXPECT_EQ(seven.parity_errors(), c.errors);
    EXPECT_EQ(seven.framing_errors(), 0u);
    EXPECT_EQ(std::string(seven.bytes().begin(), seven.bytes().end()), "7E1");
  }
}

// A USART that holds a character's changes back and hands them over when the terminal
// samples (or goes idle mid-frame) gives the same bytes, errors and lines at the same
// times as one that sends each change at its time: at the right rate, and at wrong
// rates where the terminal's frames fall across the sender's. (Each run starts at time
// 0: the terminal's sampling clock runs from there, so a wrong rate's garbage depends on
// when the text starts.)
TEST(TerminalLateChanges, DecodeTheSameAsChangesAtTheirTime) {
  struct Seen {
    std::string bytes;
    unsigned framing_errors;
    std::vector<std::pair<std::string, Picos>> lines;
  };
  const std::string text = "Frame 00112233445566778899AABBCCDDEEFF status 2E\r\nU\x80\x7f\r\n";
  for (const Divider d : {Divider{80'000'000, 694}, Divider{24'000'000, 35}, Divider{4'000'000, 208},
                          Divider{24'000'000, 694}}) {
    auto receive = [&](bool late) {
      Scheduler sched;
      RecordingReporter rep;
      FixedClocks clocks;
      clocks.usart2 = d.kernel_hz;
      Usart usart{sched, rep, clocks};
      Terminal terminal{sched};
      usart.on_tx_level = [&](Picos t, bool level) { terminal.line_level(t, level); };
      usart.character_level = late;
      usart.edges_unwatched = [] { return true; };
      terminal.before_sampling = [&](Picos t) { usart.catch_up(t); };
      terminal.on_idle = [&] { usart.watch_edges(); };
      usart.write(Usart::kCr1, Usart::kTe, 4);
      usart.write(Usart::kBrr, d.brr, 4);
      usart.write(Usart::kCr1, Usart::kTe | Usart::kUe, 4);
      auto step = [&] {
        sched.advance_to(sched.next_deadline());
        sched.run_due();
      };
      for (unsigned char c : text) {
        while (!(usart.read(Usart::kIsr, 4) & Usart::kTxe)) step();
        usart.write(Usart::kTdr, c, 4);
      }
      while (sched.next_deadline() != kNever) step();
      Seen seen{std::string(terminal.bytes().begin(), terminal.bytes().end()), terminal.framing_errors(), {}};
      for (const auto& line : terminal.lines()) seen.lines.push_back({line.text, line.t});
      return seen;
    };
    const Seen at_its_time = receive(false), late = receive(true);
    SCOPED_TRACE(std::to_string(d.kernel_hz) + " Hz / " + std::to_string(d.brr));
    EXPECT_EQ(late.bytes, at_its_time.bytes);
    EXPECT_EQ(late.framing_errors, at_its_time.framing_errors);
    EXPECT_EQ(late.lines, at_its_time.lines);
  }
}

}  // namespace
}  // namespace bench
