// What a scenario expects of its run, and the checks that follow the run as it goes.
//
// Each [[expect]] entry of a scenario file (see lab/expectation_reader.h for the keys)
// becomes an Expectation; an ExpectationChecker hears every event of the run and keeps
// only counters and extremes, so a run of any length costs the same. At the end it gives
// one result per expectation: passed or not, what was expected and what was measured,
// each as one line a person reads.
#pragma once
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/time.h"
#include "trace/event_log.h"
#include "trace/event_window.h"

namespace bench {

class Machine;

enum class ExpectKind : std::uint8_t {
  console,       // console lines matching a regular expression, counted
  period,        // every period of a pin's square wave (rising edge to rising edge)
  pulse,         // every pulse of a pin at a level (high by default)
  mode,          // the chip in a mode, optionally for at least a duration at a stretch
  current,       // the supply current over the window: its average, charge, energy or the life
                 // of a battery, below and/or above bounds; over the whole window or each occurrence
  backup,        // a backup register's value at the end of the run
  variable,      // a firmware variable's value at the end of the run (by symbol)
  spi,           // SPI windows whose command byte matches, counted
  guest_errors,  // the number of misuses of the hardware reported
  report,        // guest errors or notes with a given identifier, counted (0: forbidden)
};

struct Expectation {
  ExpectKind kind = ExpectKind::console;
  std::string name;  // given in the file, or else what is expected
  int line = 0;      // of the [[expect]] entry in the scenario file
  Picos from = 0, to = kNever;  // the window looked at; kNever: the end of the run
  std::string window;           // as written ("" for the whole run)
  std::optional<EventWindowDef> events;  // a window tied to events instead of from..to

  // How many matching events (console, spi, guest_errors, report).
  std::uint64_t at_least = 1, at_most = std::numeric_limits<std::uint64_t>::max();

  std::string pattern;        // console: regular expression (RE2 syntax), searched in each line
  std::string pin;            // period, pulse: "PB13"
  bool high = true;           // pulse: the level of the pulse
  Picos nominal = 0;          // period, pulse
  Picos tolerance = 0;        // period, pulse: largest difference from nominal allowed
  std::string tolerance_text; // as written ("1%", "2ms")
  ChipMode mode = ChipMode::Run;
  Picos at_least_for = 0;     // mode: the longest stay at least this long
  std::string part = "total"; // current: total, chip, transceiver or led
  std::optional<double> below, above;  // current: amps
  std::optional<double> charge_below, charge_above;  // current: coulombs
  std::optional<double> energy_below, energy_above;  // current: joules at the supply voltage
  std::optional<double> battery_life_above;          // current: hours, with `capacity_mah`
  double capacity_mah = 0;
  bool each = false;          // current: every occurrence of the window, not all together
  int reg = 0;                // backup: register number
  std::string variable;       // variable: symbol name
  std::int64_t value = 0;     // backup, variable
  std::uint8_t opcode = 0, opcode_mask = 0xFF;  // spi: command byte & mask == opcode
  std::string command;        // spi: as written ("W_TX_PAYLOAD", "0xA0")
  std::string report;         // report: the identifier ("stop.no-wakeup-source")

  // What is expected, as one line ("high pulses of PB13 of 250 ms ± 2 % in 0.5s..5s").
  std::string expected() const;
};

struct ExpectationResult {
  std::string name;
  int line = 0;
  Picos from = 0, to = kNever;  // the window's times (the whole run for one tied to events)
  bool passed = false;
  std::string expected, measured;
};

class ExpectationChecker {
 public:
  explicit ExpectationChecker(const std::vector<Expectation>& expectations);
  ~ExpectationChecker();
  ExpectationChecker(const ExpectationChecker&) = delete;
  ExpectationChecker& operator=(const ExpectationChecker&) = delete;

  // Hears every event of the run (subscribe it to the board's log before the power-on).
  void event(const Event& e);
  // The results once the run ended at `end`; the board gives the backup registers and the
  // firmware's variables at the end.
  std::vector<ExpectationResult> finish(Picos end, const Machine& m);

  class Check;

 private:
  std::vector<Expectation> expectations_;  // the checks refer to them
  std::vector<std::unique_ptr<Check>> checks_;
};

// "2.001665 s", "250 ms", "20 us": a board time or duration with a unit that suits it.
std::string format_time(Picos t);

}  // namespace bench
