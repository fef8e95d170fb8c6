#include "cli/outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include "board/terminal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "cpu/cpu.h"
#include "debug/coverage.h"
#include "power/energy_profile.h"
#include "power/measurement_report.h"
#include "trace/plot.h"
#include "trace/vcd.h"

namespace bench {

namespace {

// How often a run lets the supply current's past go.
constexpr Picos kCurrentHistory = 10 * kSec;

// The GTKWave save file beside a dump: run.vcd -> run.gtkw.
std::string gtkwave_save_path(const std::string& vcd) {
  const std::filesystem::path p(vcd);
  return p.extension() == ".vcd" ? std::filesystem::path(p).replace_extension(".gtkw").string() : vcd + ".gtkw";
}

// LCOV's test name: the image's file name without its extension, in letters, digits and
// underscores ("expe_txrx").
std::string lcov_test_name(const std::string& image_path) {
  std::string name = image_path.substr(image_path.find_last_of('/') + 1);
  name = name.substr(0, name.find('.'));
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name.empty() ? "firmware" : name;
}

}  // namespace

void check_output_paths(const BoardOptions& o, const std::vector<RunInput>& inputs) {
  struct Output {
    std::string what, path;
    FileIdentity id;
  };
  std::vector<Output> outputs;
  for (const auto& [what, path] : {std::pair<const char*, const std::string&>{"--json", o.json_file},
                                   {"--vcd", o.vcd_file},
                                   {"--current", o.current_file},
                                   {"--plot", o.plot_file},
                                   {"--coverage", o.coverage_file},
                                   {"--energy-profile", o.energy_profile_file},
                                   {"--junit", o.junit_file}}) {
    if (path.empty() || (path == "-" && std::string(what) == "--json")) continue;
    outputs.push_back({what + std::string(" ") + path, path, file_identity(path)});
    if (std::string(what) == "--vcd" && outputs.back().id.regular)
      outputs.push_back({"the GTKWave save file of --vcd, " + gtkwave_save_path(path), gtkwave_save_path(path),
                         file_identity(gtkwave_save_path(path))});
  }
  std::vector<std::pair<const RunInput*, FileIdentity>> read;
  for (const RunInput& in : inputs) read.emplace_back(&in, file_identity(in.path));
  for (auto out = outputs.begin(); out != outputs.end(); ++out) {
    for (const auto& [in, id] : read)
      if (out->id == id)
        throw std::invalid_argument(out->what + " is " + in->what + " " + in->path +
                                    ": an output never replaces what the run reads");
    // Standard output or error sent to a file: an output moved over it would take the
    // timeline's place.
    for (const auto& [fd, name] : {std::pair<int, const char*>{STDOUT_FILENO, "the standard output"},
                                   {STDERR_FILENO, "the standard error"}}) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && out->id.exists && out->id.device == st.st_dev &&
          out->id.inode == st.st_ino)
        throw std::invalid_argument(out->what + " is " + name + "; the timeline and the report are written there");
    }
    // Two outputs on the null device or a terminal lose nothing; on a file one would.
    for (auto earlier = outputs.begin(); earlier != out; ++earlier)
      if (earlier->id == out->id && !out->id.character)
        throw std::invalid_argument("two outputs would write the same file: " + earlier->what + " and " + out->what);
  }
  // Opened and let go: a new file is made beside the destination and removed, the
  // destination itself is left as it is.
  for (const Output& out : outputs) OutputFile try_it(out.path);
}

RunOutputs::RunOutputs(Machine& m, const BoardOptions& o, std::string title, std::ostream* timeline)
    : m_(m), o_(o), title_(std::move(title)), timeline_out_(timeline) {
  if (timeline) timeline_ = std::make_unique<TimelinePrinter>(*timeline);
  if (!o.vcd_file.empty()) {
    vcd_ = std::make_unique<OutputFile>(o.vcd_file);
    m.attach_vcd(vcd_->stream());
  }
  if (!o.json_file.empty()) {
    if (o.json_file != "-") json_ = std::make_unique<OutputFile>(o.json_file);
    report_ = std::make_unique<JsonReportWriter>(json_ ? json_->stream() : std::cout);
  }
  if (!o.current_file.empty()) {
    csv_ = std::make_unique<OutputFile>(o.current_file);
    csv_writer_ = std::make_unique<CurrentCsvWriter>(csv_->stream());
  }
  if (!o.plot_file.empty()) plot_ = std::make_unique<PlotHistory>();
  if (!o.coverage_file.empty() || !o.energy_profile_file.empty()) profile_ = std::make_unique<ProfileRecorder>(m);
  m.log().subscribe([this](const Event& e) { on_event(e); });
}

RunOutputs::~RunOutputs() = default;

void RunOutputs::on_event(const Event& e) {
  if (timeline_) timeline_->event(e);
  if (report_) report_->event(e);
  if (plot_) {
    plot_->event(e);
    mark(e);
  }
  if (e.kind() != EventKind::current) return;
  if (csv_writer_) csv_writer_->step({e.t, e.current().amps, e.current().sureness});
  // Nothing but a kept log (the tour's table) reads the current's past.
  if (!m_.log().retains() && e.t - forgotten_ >= kCurrentHistory) {
    m_.forget_current_before(e.t);
    forgotten_ = e.t;
  }
}

// A reset or power-on, and the experiment a held button selects just after it (register 0
// of the backup domain), as one marker; a plot shows at most kMaxMarkers.
void RunOutputs::mark(const Event& e) {
  constexpr std::size_t kMaxMarkers = 1000;
  constexpr Picos kSameStart = 100 * kMs;
  if (e.kind() == EventKind::reset && markers_.size() < kMaxMarkers) {
    const std::string& cause = e.reset().cause;
    markers_.push_back({e.t, cause == "pin"                ? "reset"
                             : cause == "power-on"         ? "power on"
                             : cause == "shutdown-wakeup"  ? "wake-up"
                                                           : cause + " reset"});
  } else if (e.kind() == EventKind::backup && e.backup().reg == 0) {
    const std::string exp = "exp " + std::to_string(e.backup().value);
    if (!markers_.empty() && e.t - markers_.back().t < kSameStart)
      markers_.back().label += ", " + exp;
    else if (markers_.size() < kMaxMarkers)
      markers_.push_back({e.t, exp});
  }
}

void RunOutputs::show_windows(const std::vector<WindowMeasurement>& windows) {
  windows_.clear();
  for (const auto& w : windows)
    windows_.push_back({w.from, w.to, w.average.total(), w.name + ": " + format_amps(w.average.total())});
}

void RunOutputs::print_energy_profile(std::ostream& out) {
  if (o_.energy_profile_file.empty()) return;
  profile_->finish();
  out << "\n";
  bench::print_energy_profile(profile_->profile(), m_.image(), out);
}

void RunOutputs::finish_timeline() {
  m_.terminal().show_unended();  // console text still waiting for its line end
  m_.log().flush();
  if (!timeline_) return;
  timeline_->finish(m_.now());
  timeline_.reset();
  timeline_out_->flush();
  if (!*timeline_out_) throw std::runtime_error(std::string("cannot write the timeline: ") + std::strerror(errno));
}

void RunOutputs::finish(const nlohmann::json& extra) {
  finish_timeline();
  if (vcd_) {
    m_.finish_vcd();
    vcd_->close();
    // The save file goes only beside a dump kept in a regular file (not /dev/null.gtkw).
    if (file_identity(o_.vcd_file).regular) {
      OutputFile save(gtkwave_save_path(o_.vcd_file));
      save.stream() << gtkwave_save(std::filesystem::absolute(o_.vcd_file).string(), m_.vcd()->signals());
      save.close();
    }
  }
  if (csv_) {
    csv_writer_->finish(m_.now());
    csv_->close();
  }
  if (plot_) {
    PlotOptions p;
    p.title = title_;
    p.windows = windows_;
    OutputFile f(o_.plot_file);
    f.stream() << plot_->svg(m_.now(), p, markers_);
    f.close();
  }
  if (profile_) profile_->finish();
  if (!o_.coverage_file.empty()) {
    OutputFile f(o_.coverage_file);
    write_lcov(f.stream(), line_counts(m_.lines(), profile_->profile().executions()), lcov_test_name(m_.image().path()));
    f.close();
  }
  if (!o_.energy_profile_file.empty()) {
    OutputFile f(o_.energy_profile_file);
    write_callgrind(f.stream(), profile_->profile(), m_.image(), m_.lines(), m_.image().path());
    f.close();
  }
  if (report_) {
    nlohmann::json rest = {{"final", final_json(m_.backup_registers(), m_.variables())}};
    rest.update(extra);
    report_->finish(rest);
    if (json_) {
      json_->close();
    } else if (errno = 0; !std::cout.flush()) {
      throw std::runtime_error(std::string("cannot write the JSON report to standard output") +
                               (errno ? std::string(": ") + std::strerror(errno) : ""));
    }
  }
}

}  // namespace bench
