// The serial console's output routines on the bench, called one at a time on the test
// image expe_txrx_all once its start-up is over, as a debugger would. What counts is what
// the terminal at the far end of the line receives. And the console of the full image
// across a reset: the line being printed when the reset comes is a line of its own,
// marked cut, and the restarted firmware's first line is whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/terminal.h"
#include "cpu/cpu.h"
#include "support/bench_session.h"

namespace {

using namespace bench;
using bench::test::Session;

using Bytes = std::vector<std::uint8_t>;

// Free SRAM1 well below the stack, for the buffers and strings handed to the routines.
constexpr std::uint32_t kScratch = 0x2001'0000;

struct OutputCase {
  const char* name;
  const char* routine;
  Bytes memory;  // put at kScratch; the routine gets its address as first argument
  std::vector<std::uint32_t> args;  // without a buffer: all the arguments
  std::string sent;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class Output : public ::testing::TestWithParam<OutputCase> {};

TEST_P(Output, CharactersOnTheLine) {
  const OutputCase& c = GetParam();
  Session s(bench::test::test_image("expe_txrx_all"));
  s.warm(3, 20).run(100 * kMs);  // the check line is out, the first frame is 2 s away
  Machine& m = s.machine();

  std::vector<std::uint32_t> args = c.args;
  if (!c.memory.empty()) {
    m.cpu().write_mem(kScratch, c.memory.data(), c.memory.size());
    args.insert(args.begin(), kScratch);
  }
  const std::size_t mark = m.terminal().bytes().size();
  m.call(c.routine, args);
  s.run(2 * kMs);  // the last character leaves the line
  const auto& bytes = m.terminal().bytes();
  EXPECT_EQ(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(mark), bytes.end()), c.sent);
  EXPECT_EQ(m.terminal().framing_errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Output,
    ::testing::Values(
        OutputCase{"BufHexEmpty", "UART_SendBufHex", {0x41}, {0}, ""},
        OutputCase{"BufHexExtremes", "UART_SendBufHex", {0x00, 0x7F, 0x80, 0xFF}, {4}, "007F80FF"},
        // A zero byte is data like any other: exactly bufsize bytes are sent.
        OutputCase{"BufHexThroughZero", "UART_SendBufHex", {0x41, 0x00, 0x42, 0x00}, {3}, "410042"},
        OutputCase{"Hex8Ten", "UART_SendHex8", {}, {10}, "0A"},
        OutputCase{"Hex8Max", "UART_SendHex8", {}, {255}, "FF"},
        OutputCase{"Hex8Zero", "UART_SendHex8", {}, {0}, "00"},
        OutputCase{"StrEmpty", "UART_SendStr", {0x00, 'X'}, {}, ""},
        OutputCase{"StrUpToFirstZero", "UART_SendStr", {'A', 'B', 0x00, 'C', 'D', 0x00}, {}, "AB"},
        OutputCase{"StrNoLineEnding", "UART_SendStr", {'o', 'k', 0x00}, {}, "ok"},
        OutputCase{"Char", "UART_SendChar", {}, {'Z'}, "Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleAcrossAReset, ALineCutByTheResetStandsAloneAndTheNextStartsClean) {
  Session s("expe_txrx");
  // The first frame's log line is on the wire at 4 s (its status follows the frame).
  s.cold().reset_held_in(4 * kSec).run(4500 * kMs);
  const auto lines = s.events(EventKind::uart);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].uart().text, "The transceiver nRF24L01 is on-line.");
  EXPECT_FALSE(lines[0].uart().cut);
  EXPECT_EQ(lines[1].uart().text.rfind("Message a transmettre:>", 0), 0u) << lines[1].uart().text;
  EXPECT_TRUE(lines[1].uart().cut);
  const auto modes = s.events(EventKind::mode);
  const auto off = std::find_if(modes.begin(), modes.end(), [](const Event& e) { return e.mode().mode == ChipMode::Off; });
  ASSERT_NE(off, modes.end());
  EXPECT_EQ(lines[1].t, off->t) << "cut when the chip stops";
  EXPECT_EQ(lines[2].uart().text, "The transceiver nRF24L01 is on-line.");
  EXPECT_FALSE(lines[2].uart().cut);
}

}  // namespace

// The firmware enters Stop right after the tick that latched the press, without waiting
// for TC: a press latched by a frame's tick finds the end of that frame's log line still
// in USART2. Its kernel clock (PCLK1) stops with the core, so the character on the line
// (the "\r") freezes mid-frame for the 8 s of Stop 1 and the rest follows the wake-up.
// The terminal decodes what a real one would: the stretched character as garbage, the
// rest misaligned, the "\n" lost in it, so the line runs on into the next frame's line.
TEST(ConsoleInStop, ACharacterFrozenByStopIsGarbledAndTheLineRunsOn) {
  Session probe("expe_txrx");
  probe.warm(6, 1).run(3 * kSec);
  const auto flashes = probe.led_flashes();
  ASSERT_FALSE(flashes.empty());
  const Picos frame_tick = flashes[0].start;  // the LED lights as the frame's tick begins
  ASSERT_EQ(probe.console().size(), 2u);
  const std::string clean = probe.console()[1];

  Session s("expe_txrx");
  s.warm(6, 1).press_in(frame_tick - 5 * kMs).run(frame_tick + 11 * kSec);
  const auto stops = s.low_power(frame_tick);
  ASSERT_FALSE(stops.empty());
  const Interval stop = stops[0];
  ASSERT_EQ(stop.mode, "stop1");
  EXPECT_TRUE(bench::test::happened_between("the Stop", stop.start, frame_tick, frame_tick + 50 * kMs))
      << "it follows the frame's tick";
  ASSERT_NE(stop.end, kNever);

  // What left before Stop is shown, unended, once the line has been silent for a while;
  // the rest follows the wake-up and runs on into the next frame's line.
  const auto& term = s.machine().terminal();
  ASSERT_EQ(term.lines().size(), 3u);
  EXPECT_TRUE(term.lines()[1].unended);
  EXPECT_EQ(term.lines()[1].text.substr(0, clean.size()), clean) << "what left before Stop is intact";
  EXPECT_EQ(term.lines()[1].text.substr(clean.size()), Terminal::kReplacement) << "the frozen character";
  EXPECT_TRUE(bench::test::happened_between("the unended line", term.lines()[1].t,
                                            stop.start + Terminal::kSilence - 10 * kMs, stop.end))
      << "shown after the silence, during the Stop";
  const std::string& text = term.lines()[2].text;
  EXPECT_TRUE(bench::test::happened_between("the line's end", term.lines()[2].t, stop.end + kSec, s.now()))
      << "no line end came with the wake-up";
  EXPECT_NE(text.find("Message a transmettre"), std::string::npos) << "the next frame's line runs on\n" << text;
}
