// Expectations of a scenario: how each [[expect]] entry is read (a bad one is rejected with
// its line and the reason), and how each is checked against a run's events as they come,
// with what a failure says it expected and measured.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/expectation_reader.h"
#include "lab/expectations.h"
#include "board/machine.h"
#include "lab/scenario.h"

namespace bench {
namespace {

constexpr const char* kHead = "image = \"a.elf\"\nduration = \"20s\"\n";

// Goes through the whole scenario parser, so entries meet the same checks as in a real file. The
// name given here, lab.toml, is the one the error messages must begin with.
std::vector<Expectation> read(const std::string& expects) {
  return parse_scenario(kHead + expects, "lab.toml", "/labs").expectations;
}

// The results keep the order of the entries, so x[0] is the console entry and x[9] the guest
// errors.
TEST(ExpectationReader, EachKindReadsItsKeys) {
  const auto x = read(R"(
[[expect]]
console = 'OK$'
window = "1s..end"
at_most = 3
[[expect]]
name = "LED flash"
pin = "PB13"
pulse = "250ms"
tolerance = "2%"
level = "low"
[[expect]]
pin = "PC10"
period = "20ms"
tolerance = "300us"
[[expect]]
mode = "stop1"
for_at_least = "7.9s"
[[expect]]
average_below = "1.1mA"
average_above = "900 uA"
part = "chip"
[[expect]]
backup = 0
value = 6
[[expect]]
variable = "ticks"
value = -1
[[expect]]
spi = "W_REGISTER"
register = 5
count = 1
[[expect]]
spi = 0xE1
[[expect]]
guest_errors = 0
)");
  // Fatal on a wrong count, since the lines below index up to x[9].
  ASSERT_EQ(x.size(), 10u);
  EXPECT_EQ(x[0].kind, ExpectKind::console);
  EXPECT_EQ(x[0].line, 4);
  EXPECT_EQ(x[0].from, kSec);
  // An open end is kNever and not the scenario's 20 s.
  EXPECT_EQ(x[0].to, kNever);
  EXPECT_EQ(x[0].at_least, 0u) << "at_most alone allows none";
  EXPECT_EQ(x[0].at_most, 3u);
  EXPECT_EQ(x[1].kind, ExpectKind::pulse);
  EXPECT_EQ(x[1].name, "LED flash");
  EXPECT_EQ(x[1].tolerance, 5 * kMs) << "2 % of 250 ms";
  EXPECT_FALSE(x[1].high);
  EXPECT_EQ(x[2].kind, ExpectKind::period);
  EXPECT_EQ(x[2].tolerance, 300 * kUs);
  EXPECT_EQ(x[3].mode, ChipMode::Stop1);
  EXPECT_EQ(x[3].at_least_for, 7900 * kMs);
  // Currents are held in amperes, whatever unit the entry used.
  EXPECT_DOUBLE_EQ(*x[4].below, 1.1e-3);
  EXPECT_DOUBLE_EQ(*x[4].above, 900e-6);
  EXPECT_EQ(x[4].part, "chip");
  EXPECT_EQ(x[5].reg, 0);
  EXPECT_EQ(x[5].value, 6);
  // A variable may be given a negative value, whereas a backup register takes only 0 to 4294967295
  // (see the rejected entries below).
  EXPECT_EQ(x[6].value, -1);
  // The register number is merged into the command: 0x20 for W_REGISTER with register 5 gives
  // 0x25. The full mask then keeps writes to other registers from matching.
  EXPECT_EQ(x[7].opcode, 0x25);
  EXPECT_EQ(x[7].opcode_mask, 0xFF);
  // count sets both bounds, so exactly one window is asked for.
  EXPECT_EQ(x[7].at_least, 1u);
  EXPECT_EQ(x[7].at_most, 1u);
  EXPECT_EQ(x[8].opcode, 0xE1);
  EXPECT_EQ(x[8].at_least, 1u) << "seen at least once by default";
  // For guest errors the number given is the most allowed, so 0 asks for none.
  EXPECT_EQ(x[9].at_most, 0u);
}

TEST(ExpectationReader, ABadEntryIsRejectedWithItsLineAndTheReason) {
  // [[expect]] is on line 3 of the file, after the two head lines.
  const struct {
    const char* entry;
    int line;
    // Only a part of the message, so the rest of its wording can change without breaking the case.
    const char* reason;
  } cases[] = {
      {"colour = 'red'\n", 4, "unknown key 'colour' in [[expect]]"},
      {"name = 'nothing'\n", 3, "needs one of console, pin"},
      {"console = 'OK'\nmode = 'stop1'\n", 5, "are two expectations"},
      {"console = 'OK'\ntolerance = '1%'\n", 5, "'tolerance' does not go with 'console'"},
      {"console = '(OK'\n", 4, "bad regular expression /(OK/"},
      {"console = 'OK'\ncount = 2\nat_least = 1\n", 5, "not both"},
      {"console = 'OK'\nat_least = 3\nat_most = 2\n", 6, "smaller than 'at_least'"},
      {"console = 'OK'\ncount = -1\n", 5, "integer from 0"},
      {"console = 'OK'\nwindow = '5s'\n", 5, "expected FROM..TO"},
      {"console = 'OK'\nwindow = '5s..3s'\n", 5, "ends before it starts"},
      {"console = 'OK'\nwindow = '5s..30s'\n", 5, "past the end of the scenario"},
      {"console = 'OK'\nwindow = '20s..end'\n", 5, "past the end of the scenario"},
      {"pin = 'PA3'\nperiod = '1s'\n", 4, "not traced"},
      {"pin = 'PB13'\n", 3, "either 'period' or 'pulse'"},
      {"pin = 'PB13'\nperiod = '1s'\npulse = '1s'\n", 3, "either 'period' or 'pulse'"},
      {"pin = 'PB13'\nperiod = '0s'\n", 5, "longer than 0"},
      {"pin = 'PB13'\nperiod = '1s'\nlevel = 'low'\n", 6, "for pulses only"},
      {"pin = 'PB13'\npulse = '1s'\nlevel = 'up'\n", 6, "\"high\" or \"low\""},
      {"pin = 'PB13'\npulse = '1s'\ntolerance = 'tight'\n", 6, "percentage"},
      {"pin = 'PB13'\npulse = '1s'\ntolerance = '-2%'\n", 6, "percentage"},
      {"mode = 'hibernate'\n", 4, "unknown mode 'hibernate'"},
      {"mode = 'stop1'\nfor_at_least = 8\n", 5, "must be a duration"},
      {"average_below = '1 mW'\n", 4, "bad current '1 mW'"},
      {"average_below = 0.001\n", 4, "must be a string"},
      {"average_below = '1mA'\naverage_above = '2mA'\n", 3, "larger than 'average_above'"},
      {"average_below = '1mA'\npart = 'radio'\n", 5, "\"transceiver\""},
      {"backup = 32\nvalue = 1\n", 4, "integer from 0 to 31"},
      {"backup = 0\n", 3, "needs 'value'"},
      {"backup = 0\nvalue = -1\n", 5, "integer from 0 to 4294967295"},
      {"variable = 'expe'\nvalue = 4294967296\n", 5, "to 4294967295"},
      {"spi = 'W_RX_PAYLOAD'\n", 4, "unknown SPI command 'W_RX_PAYLOAD'"},
      {"spi = 256\n", 4, "from 0 to 255"},
      {"spi = true\n", 4, "command name"},
      {"spi = 'W_TX_PAYLOAD'\nregister = 1\n", 5, "R_REGISTER and W_REGISTER only"},
      {"spi = 'R_REGISTER'\nregister = 32\n", 5, "from 0 to 31"},
      {"guest_errors = -1\n", 4, "integer from 0"},
      {"charge_below = '1 mW'\n", 4, "bad charge '1 mW'"},
      {"energy_below = '1mJ'\nenergy_above = '2mJ'\n", 3, "larger than 'energy_above'"},
      {"battery_life_above = '2y'\n", 3, "needs the battery's 'capacity'"},
      {"battery_life_above = 'long'\ncapacity = '220mAh'\n", 4, "bad battery life 'long'"},
      {"average_below = '1mA'\ncapacity = '220mAh'\n", 5, "goes with 'battery_life_above'"},
      {"average_below = '1mA'\neach = 'yes'\n", 5, "true or false"},
      {"mode = 'stop1'\nwindow = 'PB13:rise..+1s'\n", 5, "takes a window of two times"},
      {"console = 'OK'\nwindow = 'PB13:up..+1s'\n", 5, "PB13:rise or PB13:fall"},
  };
  for (const auto& c : cases) {
    try {
      read(std::string("[[expect]]\n") + c.entry);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining entries
      // are still tried.
      ADD_FAILURE() << "accepted:\n" << c.entry;
    } catch (const ScenarioError& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind("lab.toml:" + std::to_string(c.line) + ": ", 0), 0u) << c.entry << m;
      EXPECT_NE(m.find(c.reason), std::string::npos) << c.entry << m;
    }
  }
  // Here expect is a plain number instead of an array of tables, so there is no entry to read and
  // the message must point to the right form.
  try {
    read("expect = 3\n");
    ADD_FAILURE() << "a plain key accepted";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("[[expect]] tables"), std::string::npos) << e.what();
  }
}

// One space before the unit is accepted, as are both spellings of micro. A missing number or unit,
// the wrong case, a sign, an exponent or trailing text is refused.
TEST(ExpectationReader, CurrentsWithTheirUnits) {
  EXPECT_DOUBLE_EQ(parse_current("2A"), 2.0);
  EXPECT_DOUBLE_EQ(parse_current("1.5mA"), 1.5e-3);
  EXPECT_DOUBLE_EQ(parse_current("5.9 uA"), 5.9e-6);
  EXPECT_DOUBLE_EQ(parse_current("5.9µA"), 5.9e-6);
  EXPECT_DOUBLE_EQ(parse_current(".5nA"), 0.5e-9);
  for (const char* bad : {"", "mA", "1", "1 ma", "-1mA", "1e3mA", "1mA2"})
    EXPECT_THROW(parse_current(bad), std::invalid_argument) << bad;
}

// Events handed to the checker as a run would give them; a bare board for the end state.
class Checking : public ::testing::Test {
 protected:
  // Each call parses the entries afresh and uses a new checker, so no counts carry over between
  // cases. Events must be given in time order, as a run produces them. The end is passed
  // separately and may come before the scenario's 20 s; the board is consulted for what can only
  // be read at the end, such as variables and backup registers.
  std::vector<ExpectationResult> check(const std::string& expects, const std::vector<Event>& events, Picos end) {
    ExpectationChecker checker(read(expects));
    for (const auto& e : events) checker.event(e);
    return checker.finish(end, board_);
  }
  static Event uart(double s, const std::string& text) { return Event{secs(s), UartEvent{text}}; }
  static Event pin(double s, const std::string& name, bool level) { return Event{secs(s), PinEvent{name, level}}; }
  static Event mode(double s, ChipMode m) { return Event{secs(s), ModeEvent{m}}; }
  // The chip's current in amperes, with the other parts at 0, so the board's total equals the
  // chip's. It holds until the next such event. The sureness given here is what a measured line
  // shows as "figures: confirmed".
  static Event current(double s, double chip) {
    return Event{secs(s), CurrentEvent{Currents{chip, 0, 0}, Sureness::confirmed}};
  }
  // repeat stands for identical windows folded into one event; the checker has to count them all,
  // not the event once.
  static Event spi(double s, std::vector<std::uint8_t> mosi, std::uint64_t repeat = 1) {
    Event e{secs(s), SpiEvent{std::move(mosi), {}, secs(s)}};
    e.repeat = repeat;
    return e;
  }
  // The symbol "main" is what the measured text shows as "(in main)".
  static Event guest_error(double s, std::uint64_t repeat = 1) {
    Event e{secs(s), DiagEvent{DiagLevel::GuestError, "write to a read-only register", 0x08000100, "main"}};
    e.repeat = repeat;
    return e;
  }
  // Rounds down to whole milliseconds before going to picoseconds, so 2.25 gives exactly 2250 ms;
  // anything finer than a millisecond is lost.
  static Picos secs(double s) { return static_cast<Picos>(s * 1e3) * kMs; }
  // The image supplies the symbols by which the variable expectations find their addresses.
  void SetUp() override { board_.load(std::string(FW_DIR) + "/expe_notxrx.elf"); }

  Machine board_;  // loaded, never powered: its RAM and backup registers read 0
};

// The pin rises at 2, 4 and 6 s, which makes two periods of 2 s. The low pulses run from 2.25 to 4
// s and from 4.25 to 6 s, 1.75 s each; the low times before the first edge and after the last are
// not pulses, as they lack an edge at one end.
TEST_F(Checking, EachKindPassesAndFailsOnWhatWasSeen) {
  // A small run: three console lines, LED pulses of 250 ms (one of 300 ms at 6 s), a stay
  // in Stop 1 of 4 s, 1 mA then 10 uA, status polls folded into one event, guest errors.
  const std::vector<Event> run = {
      mode(0, ChipMode::Run),
      current(0, 1e-3),
      uart(1.0, "start"),
      pin(2.0, "PB13", true),
      pin(2.25, "PB13", false),
      uart(2.5, "frame 1 OK"),
      pin(4.0, "PB13", true),
      pin(4.25, "PB13", false),
      spi(4.5, {0xA0, 1, 2}),
      spi(4.6, {0xFF}, 40),
      uart(4.7, "frame 2 OK"),
      mode(5.0, ChipMode::Stop1),
      current(5.0, 10e-6),
      pin(6.0, "PB13", true),
      pin(6.3, "PB13", false),
      mode(9.0, ChipMode::Run),
      current(9.0, 1e-3),
      guest_error(9.5, 3),
  };
  // The charge is 5 mC up to 5 s, 40 uC in Stop 1 and 1 mC in the last second: 6.04 mC over 10 s,
  // an average of 604 uA. The 15 mJ for the first 5 mC correspond to 3 V, and 220 mAh at 10 uA
  // last 22000 h, about 2.5 years.
  const struct {
    const char* expect;
    // Bounds on an average are strict: exactly 1 mA is not above 1 mA, so that case fails.
    bool passed;
    // For windows tied to PB13's rise, the three occurrences take 250, 250 and 2.5 uC, the last
    // one lying in Stop 1. Together that is 502.5 uC, and with a limit of 0.2 mC only the last is
    // within bounds.
    const char* measured;  // part of the measured line
  } cases[] = {
      {"console = 'OK$'\ncount = 2\n", true, "2 matching lines, the first at 2.500000 s: \"frame 1 OK\""},
      {"console = 'OK$'\nwindow = '3s..end'\n", true, "1 matching line,"},
      {"console = 'OK$'\ncount = 3\n", false, "2 matching lines"},
      {"console = 'ERROR'\n", false, "no matching line among 3 console lines; the last: \"frame 2 OK\""},
      {"console = 'ERROR'\ncount = 0\n", true, "no matching line"},
      {"pin = 'PB13'\npulse = '250ms'\nwindow = '0s..5s'\n", true, "2 pulses from 250 ms to 250 ms"},
      {"pin = 'PB13'\npulse = '250ms'\ntolerance = '10%'\n", false,
       "3 pulses from 250 ms to 300 ms; the first out of tolerance at 6.000000 s: 300 ms"},
      {"pin = 'PB13'\npulse = '1.75s'\nlevel = 'low'\n", true, "2 pulses from 1.75 s to 1.75 s"},
      {"pin = 'PB13'\nperiod = '2s'\n", true, "2 periods from 2 s to 2 s"},
      {"pin = 'PC10'\nperiod = '20ms'\n", false, "no whole period of PC10 (no edge)"},
      {"mode = 'stop1'\nfor_at_least = '4s'\n", true, "1 stay in stop1, the longest 4 s from 5.000000 s"},
      {"mode = 'stop1'\nfor_at_least = '4.5s'\n", false, "the longest 4 s"},
      {"mode = 'stop1'\nwindow = '6s..7s'\n", true, "the longest 4 s", /* a stay across the window counts whole */},
      {"mode = 'stop2'\nwindow = '0s..4s'\n", false, "never in stop2 in 0s..4s; modes seen there: run"},
      {"average_below = '15uA'\nwindow = '5s..9s'\n", true, "average 10.00 uA"},
      {"average_above = '1mA'\nwindow = '0s..5s'\n", false, "average 1.000 mA"},
      {"average_below = '650uA'\n", true, "average 604.0 uA from 0.000000 s to 10.000000 s"},
      {"spi = 'W_TX_PAYLOAD'\ncount = 1\n", true, "1 window, the first at 4.500000 s: MOSI A0 01 02"},
      {"spi = 'NOP'\ncount = 40\n", true, "40 windows,"},
      {"spi = 'FLUSH_TX'\n", false, "none"},
      {"guest_errors = 0\n", false, "3 guest errors, the first at 9.500000 s: write to a read-only register (in main)"},
      {"guest_errors = 0\nwindow = '0s..9s'\n", true, "none"},
      {"backup = 3\nvalue = 0\n", true, "backup register 3 = 0"},
      {"backup = 3\nvalue = 7\n", false, "backup register 3 = 0 (0x00000000)"},
      // Charge, energy and battery life, over times or windows tied to events, per occurrence.
      {"charge_below = '4.9mC'\nwindow = '0s..5s'\n", false, "charge 5.000 mC from 0.000000 s to 5.000000 s"},
      {"energy_above = '14mJ'\nwindow = '0s..5s'\n", true, "energy 15.00 mJ"},
      {"battery_life_above = '2y'\ncapacity = '220mAh'\nwindow = '5s..9s'\n", true, "battery life 2.5 years"},
      {"average_below = '20uA'\nwindow = 'stop1'\n", true, "average 10.00 uA over 1 occurrence of stop1"},
      {"charge_below = '0.3mC'\nwindow = 'PB13:rise..+250ms'\neach = true\n", true, "3 of 3 occurrences within bounds"},
      {"charge_below = '0.2mC'\nwindow = 'PB13:rise..+250ms'\neach = true\n", false,
       "1 of 3 occurrences within bounds; charge 502.5 uC together over 3 occurrences of PB13:rise..+250ms (figures: "
       "confirmed); the first out of bounds from 2.000000 s to 2.250000 s: charge 250.0 uC"},
      {"console = 'OK$'\nwindow = 'PB13:rise..PB13:fall'\ncount = 0\n", true, "no matching line among 0 console lines"},
      {"console = 'OK$'\nwindow = 'PB13:rise#1..+1s'\ncount = 1\n", true, "1 matching line, the first at 2.500000 s"},
      {"spi = 'NOP'\nwindow = 'console:/frame 1/..+3s'\ncount = 40\n", true, "40 windows"},
  };
  for (const auto& c : cases) {
    // The run ends at 10 s, half the scenario's duration, so averages over the whole run divide by
    // 10 s and not by 20 s.
    const auto results = check(std::string("[[expect]]\n") + c.expect, run, 10 * kSec);
    // Fatal, because results[0] is read next.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].passed, c.passed) << c.expect << results[0].measured;
    EXPECT_NE(results[0].measured.find(c.measured), std::string::npos) << c.expect << results[0].measured;
    // What was expected must be worded for passed entries too.
    EXPECT_FALSE(results[0].expected.empty());
  }
}

TEST_F(Checking, AResultNamesTheEntryAndItsLine) {
  const auto r = check("[[expect]]\nname = 'console quiet'\nconsole = 'x'\ncount = 0\n\n[[expect]]\nguest_errors = 0\n",
                       {uart(1, "x")}, 2 * kSec);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "console quiet");
  // A result carries the line of its [[expect]], not that of one of its keys.
  EXPECT_EQ(r[0].line, 3);
  // A count of 0 is worded as "never", and an entry without a window as "over the whole run".
  EXPECT_EQ(r[0].expected, "a console line matching /x/ never over the whole run");
  EXPECT_EQ(r[1].name, "no guest error over the whole run") << "what is expected names an unnamed entry";
  EXPECT_EQ(r[1].line, 8);
}

TEST_F(Checking, AWindowAfterAnEarlyEndFailsRatherThanPassing) {
  // The only current is 1 mA, far below the 1 A limit, so the failure can come only from the
  // window, which opens at 5 s when the run is over at 3 s.
  const auto r = check("[[expect]]\naverage_below = '1A'\nwindow = '5s..end'\n", {current(0, 1e-3)}, 3 * kSec);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].passed);
  EXPECT_EQ(r[0].measured, "the run ended at 3.000000 s, before the window");
}

// No events are needed: the value comes from the board's RAM, which reads 0 here. Names are looked
// up in the loaded image, and main is refused because it is a function, not a variable.
TEST_F(Checking, AVariableIsReadAtItsSizeFromTheImageRunningAtTheEnd) {
  const struct {
    const char* expect;
    // The case expecting 1 must fail, which shows that the value is really compared and not just
    // found.
    bool passed;
    const char* measured;
  } cases[] = {
      {"variable = 'expe'\nvalue = 0\n", true, "expe = 0 (0x00000000)"},
      {"variable = 'expe'\nvalue = 256\n", true, "expe = 0"},  // a one-byte variable holds 256 as 0
      {"variable = 'expe'\nvalue = 1\n", false, "expe = 0"},
      {"variable = 'main'\nvalue = 0\n", false, "no variable main in the image"},
      {"variable = 'no_such'\nvalue = 0\n", false, "no variable no_such in the image"},
  };
  for (const auto& c : cases) {
    const auto r = check(std::string("[[expect]]\n") + c.expect, {}, kSec);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].passed, c.passed) << c.expect << r[0].measured;
    // The measured text is checked for passes as well as failures, so a pass for the wrong reason
    // is noticed.
    EXPECT_NE(r[0].measured.find(c.measured), std::string::npos) << c.expect << r[0].measured;
  }
}

}  // namespace
}  // namespace bench
