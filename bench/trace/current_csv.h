// The supply current as a CSV table of steps, for a spreadsheet or a plotting script:
//   time_s,chip_A,transceiver_A,led_A,total_A,sureness
// Each row holds from its time until the next row's; the first row gives the level at the
// start of the window, the last row (at the window's end, when it has one) closes the
// last step. Times are exact decimal seconds from the picosecond clock; currents are the
// shortest decimal that reads back as the same double; `sureness` is the weakest label
// of the figures the row's current comes from.
#pragma once
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "power/power_model.h"
#include "sim/time.h"

namespace bench {

void write_current_csv(std::ostream& out, std::span<const CurrentStep> steps, Picos from = 0, Picos to = kNever);

// The same table written as the run goes, from the steps in time order: a step at the
// time of the one before replaces it, a step that changes nothing adds no row.
class CurrentCsvWriter {
 public:
  explicit CurrentCsvWriter(std::ostream& out);
  void step(const CurrentStep& s);
  // Writes the last step and the closing row at `end`.
  void finish(Picos end);

 private:
  std::ostream& out_;
  std::optional<CurrentStep> pending_, written_;
};

// Exact decimal seconds of a time ("2.05", "0.000000000001", "-1.5").
std::string seconds_text(Picos t);

}  // namespace bench
