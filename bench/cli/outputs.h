// What a run writes: the timeline on standard output and the files asked for (--json,
// --vcd, --current, --plot, --coverage). Each subscribes to the board's events before the
// run, so that everything from the power-on is in it, and is written as the run goes; the
// plot keeps the run reduced to its columns (trace/plot_history.h) and the coverage a count
// per flash halfword, both of a fixed size. Each file is written beside its destination and moved into
// place when complete (cli/output_file.h); a full disk or a file that cannot be written is
// an error naming the path and the reason rather than a short file.
#pragma once
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/machine.h"
#include "lab/profile_recorder.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "trace/current_csv.h"
#include "trace/json_report.h"
#include "trace/measure.h"
#include "power/measurement.h"
#include "trace/plot.h"
#include "trace/plot_history.h"
#include "trace/timeline.h"

namespace bench {

// A file the run reads, named for messages: {"the firmware image", "fw.elf"}.
struct RunInput {
  std::string what, path;
};

// Checks every output before the run, changing no file: one that cannot be written fails at
// once rather than after the whole run; an output onto an input, or two outputs (the GTKWave
// save file of --vcd included) onto one file, however spelled, are refused. "-" for --json
// is standard output.
void check_output_paths(const BoardOptions& o, const std::vector<RunInput>& inputs);

class RunOutputs {
 public:
  // Opens the files asked for and subscribes them, and the timeline when `timeline` is
  // given, to the board's events.
  RunOutputs(Machine& m, const BoardOptions& o, std::string title, std::ostream* timeline = nullptr);
  ~RunOutputs();
  // Writes what is left (the timeline's open groups, the final state, `extra` members of
  // the JSON report) and closes every file.
  void finish(const nlohmann::json& extra = nlohmann::json::object());
  // The measurement windows and their averages, for the plot.
  void show_windows(const std::vector<WindowMeasurement>& windows);
  // The timeline's last lines, before the rest (a failure message comes after them).
  void finish_timeline();
  // The functions that drew most charge, with --energy-profile.
  void print_energy_profile(std::ostream& out);

 private:
  void on_event(const Event& e);
  void mark(const Event& e);

  Machine& m_;
  const BoardOptions& o_;
  std::string title_;
  std::ostream* timeline_out_;
  std::unique_ptr<TimelinePrinter> timeline_;
  std::unique_ptr<OutputFile> vcd_, json_, csv_;
  std::unique_ptr<JsonReportWriter> report_;
  std::unique_ptr<CurrentCsvWriter> csv_writer_;
  std::unique_ptr<ProfileRecorder> profile_;     // coverage and the energy profile
  std::unique_ptr<PlotHistory> plot_;
  std::vector<PlotMarker> markers_;              // for the plot: resets, power cuts, experiments
  std::vector<PlotOptions::Window> windows_;     // for the plot
  Picos forgotten_ = 0;  // the supply current before this is let go
};

}  // namespace bench
