// The files a run writes (--json, --vcd, --current, --plot): opened before the run, so
// that every event from the power-on is in them, and checked when opened and when
// closed, so that a full disk or a file that cannot be written is an error naming the
// path and the reason rather than a short file.
#pragma once
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "board/machine.h"
#include "cli/options.h"
#include "trace/json_report.h"

namespace bench {

// An output file; throws std::runtime_error with the path and the reason when it cannot
// be opened or written.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  std::ostream& stream() { return stream_; }
  void close();

 private:
  [[noreturn]] void fail(const char* what) const;
  std::string path_;
  std::ofstream stream_;
};

// Tries every output path once before the run, so that one that cannot be written fails
// at once rather than after the whole run; two outputs on one file are refused. "-" for
// --json is standard output.
void check_output_paths(const BoardOptions& o);

class RunOutputs {
 public:
  // Opens the files asked for and subscribes them to the board's events.
  RunOutputs(Machine& m, const BoardOptions& o, std::string title);
  ~RunOutputs();
  // Writes the rest (the final state, `extra` members of the JSON report) and closes
  // every file.
  void finish(const nlohmann::json& extra = nlohmann::json::object());

 private:
  Machine& m_;
  const BoardOptions& o_;
  std::string title_;
  std::unique_ptr<OutputFile> vcd_, json_;
  std::unique_ptr<JsonReportWriter> report_;
};

}  // namespace bench
