// The command line of expe-bench, read into plain values without running anything: every
// time is already a board time, every value already checked, so that the front end only
// composes the board from them (and the parser can be tested and fuzzed on its own).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/compare.h"
#include "cli/debugging.h"
#include "cli/live.h"
#include "power/measurement.h"
#include "trace/event_window.h"
#include "sim/time.h"

namespace bench {

// The board and the outputs, for the subcommands that run one.
struct BoardOptions {
  bool no_station = false;
  double loss = 0.0;
  std::uint64_t seed = 1;
  std::string no_transceiver;  // "", "high" or "low"
  bool no_transceiver_given = false;
  double msi_error_percent = 0.45;
  bool strict = false;
  bool no_skip = false;  // emulate idle loops instruction by instruction
  std::string json_file, vcd_file, current_file, plot_file, coverage_file;
  std::string energy_profile_file;  // callgrind format
  std::string junit_file;  // scenario only: the expectations' results as JUnit XML
};

// A press of the button: down at `at`, up `hold` later (as a scenario's "press").
struct Press {
  Picos at = 0;
  Picos hold = 200 * kMs;
  bool operator==(const Press&) const = default;
};

struct RunOptions {
  std::string image;
  bool cold = false, warm = false, hold_button = false;
  std::optional<std::uint32_t> bkp0, bkp1;
  Picos length = 10 * kSec;  // kNever: until the person quits a --realtime run
  std::vector<Press> presses;
  std::vector<Picos> resets, resets_held, power_cuts;
};

struct TourOptions {
  std::string image;
  Picos wait = 5 * kSec;
  bool timeline = false;
};

struct ScenarioOptions {
  std::vector<std::string> files;  // run one after the other; several only without the
                                   // per-run outputs (--json, --vcd, --current, --plot)
  std::string images;              // take the images by file name from this folder
};

// Current measurement windows and the battery whose life they give.
struct MeasureOptions {
  std::vector<MeasureWindow> windows;
  std::vector<EventWindowDef> event_windows;  // tied to events (stop2, PB13:rise..PB13:rise)
  std::optional<double> battery_mah;
};

enum class Command { Run, Tour, Scenario, Compare };

struct CommandLine {
  Command command = Command::Run;
  RunOptions run;
  TourOptions tour;
  ScenarioOptions scenario;
  BoardOptions board;  // a scenario takes only --strict, --no-skip and the outputs from here
  LiveOptions live;
  MeasureOptions measure;
  GdbOptions gdb;  // run and scenario
  CompareOptions compare;
};

// What reading the command line gives: the options, or the status to exit with and the
// text to print first (help or the version on standard output with status 0, a usage
// error on standard error with status 2).
struct ParsedCommandLine {
  std::optional<CommandLine> line;
  int status = 0;
  std::string out, err;
};

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// Throws std::invalid_argument for a window that goes past the end of a run of this length
// (kNever: a run without an end, nothing to check).
void check_windows(const std::vector<MeasureWindow>& windows, Picos end);

}  // namespace bench
