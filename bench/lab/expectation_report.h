// The results of a scenario's expectations: as text after the run (one line per
// expectation, and for a failed one what was expected and what was measured), and as
// JUnit XML for CI (one test suite per scenario file, one test case per expectation, with
// its share of the run's time and the console lines and notices of its window).
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "lab/expectations.h"

namespace bench {

// One scenario file's run.
struct ScenarioResults {
  std::string file;
  std::vector<ExpectationResult> results;
  std::string run_error;  // why the run itself failed (a firmware fault), or ""
  double board_seconds = 0, wall_seconds = 0;
  // What the run printed and noted, for JUnit's <system-out>: console lines and notices
  // with their times, the first kMaxLogLines of them.
  struct LogLine {
    Picos t;
    std::string text;
  };
  std::vector<LogLine> log;
  std::uint64_t log_left_out = 0;
  static constexpr std::size_t kMaxLogLines = 2000;
  void note(Picos t, std::string text);
};

bool all_passed(const ScenarioResults& s);

// "Expectations of lab.toml: 6 passed, 1 failed" and a line per expectation.
void print_expectations(const ScenarioResults& s, std::ostream& out);

// The JUnit XML document of these runs.
void write_junit(const std::vector<ScenarioResults>& runs, std::ostream& out);

}  // namespace bench
