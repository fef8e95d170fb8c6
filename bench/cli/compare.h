// `expe-bench compare A.elf B.elf`: the same lab tour (or scenario) on two images, their
// figures side by side with the difference, and the functions whose charge changed most
// in each phase. With a limit on the increase it tells CI whether B is worse.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/time.h"

namespace bench {

// A run as `expe-bench run` takes it: its length, its start and its presses.
struct CompareRun {
  Picos length = 10 * kSec;
  bool warm = false;
  std::optional<std::uint32_t> bkp0;
  std::vector<std::pair<Picos, Picos>> presses;  // at, held for
};

struct CompareOptions {
  std::string a, b;
  std::string scenario;                // run this scenario on both instead of the tour
  std::optional<CompareRun> run;       // or this run
  Picos wait = 5 * kSec;               // the tour's waiting time per experiment
  std::optional<double> max_increase;  // of a phase's energy or average current, as a fraction
  std::string json_file;               // "-" for standard output
  bool no_skip = false;
};

// "2%" or "2" (percent) as a fraction; throws std::invalid_argument.
double parse_increase(const std::string& text);

// One figure of one phase on both images.
struct ComparedFigure {
  std::string phase;   // "exp 3 acting", "run"
  std::string figure;  // "average current", "energy per LED period", ...
  std::string unit;    // "mA", "uJ", "s", "frames"
  double a = 0, b = 0;
  bool limited = false;  // an energy or current figure that --max-increase looks at
  double change() const { return a != 0 ? (b - a) / a : (b == 0 ? 0.0 : 1e9); }
};

struct ComparedFunction {
  std::string phase, function;
  double a = 0, b = 0;  // charge, coulombs
};

struct Comparison {
  std::string a, b, what;  // the images, and "lab tour" or the scenario's path
  std::vector<ComparedFigure> figures;
  std::vector<ComparedFunction> functions;  // per phase, the largest changes first
  std::string fault;                        // a firmware fault on either side
};

// Runs both sides; throws std::runtime_error or std::invalid_argument for bad input.
Comparison compare_images(const CompareOptions& o);
void print_comparison(const Comparison& c, std::optional<double> max_increase, std::ostream& out);
nlohmann::json comparison_json(const Comparison& c, std::optional<double> max_increase);
// The figures of B worse than A by more than `max_increase`.
std::vector<ComparedFigure> worse(const Comparison& c, double max_increase);

}  // namespace bench
