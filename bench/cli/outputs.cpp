#include "cli/outputs.h"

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
#include "power/measurement_report.h"
#include "trace/plot.h"
#include "trace/vcd.h"

namespace bench {

namespace {

// How often a run without a plot lets the supply current's past go.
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

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
  const int_type r = std::filebuf::overflow(c);
  if (traits_type::eq_int_type(r, traits_type::eof())) note();
  return r;
}

std::streamsize OutputFile::Buffer::xsputn(const char* s, std::streamsize n) {
  const std::streamsize r = std::filebuf::xsputn(s, n);
  if (r < n) note();
  return r;
}

int OutputFile::Buffer::sync() {
  const int r = std::filebuf::sync();
  if (r != 0) note();
  return r;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  errno = 0;
  if (!buffer_.open(path_, std::ios::out | std::ios::trunc)) fail("cannot open", errno);
}

void OutputFile::close() {
  stream_.flush();
  errno = 0;
  const bool closed = buffer_.close() != nullptr;
  if (!closed) buffer_.error = buffer_.error ? buffer_.error : errno;
  if (!stream_ || !closed || buffer_.error) fail("cannot write", buffer_.error);
}

void OutputFile::fail(const char* what, int error) const {
  throw std::runtime_error(std::string(what) + " " + path_ + (error ? std::string(": ") + std::strerror(error) : ""));
}

void check_output_paths(const BoardOptions& o) {
  std::vector<std::string> seen;
  const std::string save = o.vcd_file.empty() ? "" : gtkwave_save_path(o.vcd_file);
  for (const std::string* path :
       {&o.json_file, &o.vcd_file, &save, &o.current_file, &o.plot_file, &o.junit_file, &o.coverage_file}) {
    if (path->empty() || (*path == "-" && path == &o.json_file)) continue;
    if (std::find(seen.begin(), seen.end(), *path) != seen.end())
      throw std::invalid_argument("two outputs would write the same file " + *path);
    seen.push_back(*path);
    OutputFile(*path).close();
  }
}

RunOutputs::RunOutputs(Machine& m, const BoardOptions& o, std::string title, std::ostream* timeline)
    : m_(m), o_(o), title_(std::move(title)), timeline_out_(timeline) {
  if (timeline) timeline_ = std::make_unique<TimelinePrinter>(*timeline);
  if (!o.vcd_file.empty()) {
    vcd_ = std::make_unique<OutputFile>(o.vcd_file);
    m.attach_vcd(vcd_->stream());
    OutputFile save(gtkwave_save_path(o.vcd_file));
    save.stream() << gtkwave_save(std::filesystem::absolute(o.vcd_file).string(), m.vcd()->signals());
    save.close();
  }
  if (!o.json_file.empty()) {
    if (o.json_file != "-") json_ = std::make_unique<OutputFile>(o.json_file);
    report_ = std::make_unique<JsonReportWriter>(json_ ? json_->stream() : std::cout);
  }
  if (!o.current_file.empty()) {
    csv_ = std::make_unique<OutputFile>(o.current_file);
    csv_writer_ = std::make_unique<CurrentCsvWriter>(csv_->stream());
  }
  if (!o.plot_file.empty()) low_power_ = std::make_unique<LowPowerTracker>();
  if (!o.coverage_file.empty()) m.cpu().record_coverage();
  m.log().subscribe([this](const Event& e) { on_event(e); });
}

RunOutputs::~RunOutputs() = default;

void RunOutputs::on_event(const Event& e) {
  if (timeline_) timeline_->event(e);
  if (report_) report_->event(e);
  if (low_power_) {
    low_power_->add(e);
    mark(e);
  }
  if (e.kind() != EventKind::current) return;
  if (csv_writer_) csv_writer_->step({e.t, e.current().amps, e.current().sureness});
  // Nothing but the plot and a kept log (the tour's table) reads the current's past.
  if (!low_power_ && !m_.log().retains() && e.t - forgotten_ >= kCurrentHistory) {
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

void RunOutputs::finish_timeline() {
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
  }
  if (csv_) {
    csv_writer_->finish(m_.now());
    csv_->close();
  }
  if (low_power_) {
    PlotOptions p;
    p.title = title_;
    p.from = 0;
    p.to = m_.now();
    p.windows = windows_;
    OutputFile f(o_.plot_file);
    f.stream() << current_plot_svg(m_.current().steps(), low_power_->intervals(), p, markers_);
    f.close();
  }
  if (!o_.coverage_file.empty()) {
    OutputFile f(o_.coverage_file);
    write_lcov(f.stream(), line_counts(m_.lines(), m_.cpu().executions()), lcov_test_name(m_.image().path()));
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
