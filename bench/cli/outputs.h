// What a run writes: the timeline on standard output and the files asked for (--json,
// --vcd, --current, --plot, --coverage). Each subscribes to the board's events before the
// run, so that everything from the power-on is in it, and is written as the run goes; only
// the plot needs the whole run, and keeps what it draws (the coverage keeps a count per
// flash halfword, a fixed size). Files are checked when opened and
// when closed, so that a full disk or a file that cannot be written is an error naming
// the path and the reason rather than a short file.
#pragma once
#include <cerrno>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/machine.h"
#include "cli/options.h"
#include "trace/current_csv.h"
#include "trace/json_report.h"
#include "trace/measure.h"
#include "power/measurement.h"
#include "trace/plot.h"
#include "trace/timeline.h"

namespace bench {

// An output file; throws std::runtime_error with the path and the reason when it cannot
// be opened or written. The reason is the one of the first write that failed, however
// long before the close.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  std::ostream& stream() { return stream_; }
  void close();

 private:
  // A file buffer that remembers why its first failed write failed.
  class Buffer : public std::filebuf {
   public:
    int error = 0;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    void note() {
      if (!error) error = errno;
    }
  };

  [[noreturn]] void fail(const char* what, int error) const;
  std::string path_;
  Buffer buffer_;
  std::ostream stream_{&buffer_};
};

// Tries every output path once before the run, so that one that cannot be written fails
// at once rather than after the whole run; two outputs on one file are refused. "-" for
// --json is standard output.
void check_output_paths(const BoardOptions& o);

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
  std::unique_ptr<LowPowerTracker> low_power_;  // for the plot
  std::vector<PlotMarker> markers_;              // for the plot: resets, power cuts, experiments
  std::vector<PlotOptions::Window> windows_;     // for the plot
  Picos forgotten_ = 0;  // the supply current before this is let go (no plot asked)
};

}  // namespace bench
