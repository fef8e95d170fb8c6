#include "cli/outputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "trace/current_csv.h"
#include "trace/measure.h"
#include "trace/plot.h"

namespace bench {

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  errno = 0;
  stream_.open(path_);
  if (!stream_) fail("cannot open");
}

void OutputFile::close() {
  errno = 0;
  stream_.close();
  if (!stream_) fail("cannot write");
}

void OutputFile::fail(const char* what) const {
  const int error = errno;
  throw std::runtime_error(std::string(what) + " " + path_ + (error ? std::string(": ") + std::strerror(error) : ""));
}

void check_output_paths(const BoardOptions& o) {
  std::vector<std::string> seen;
  for (const std::string* path : {&o.json_file, &o.vcd_file, &o.current_file, &o.plot_file}) {
    if (path->empty() || (*path == "-" && path == &o.json_file)) continue;
    if (std::find(seen.begin(), seen.end(), *path) != seen.end())
      throw std::invalid_argument("two outputs would write the same file " + *path);
    seen.push_back(*path);
    OutputFile(*path).close();
  }
}

RunOutputs::RunOutputs(Machine& m, const BoardOptions& o, std::string title) : m_(m), o_(o), title_(std::move(title)) {
  if (!o.vcd_file.empty()) {
    vcd_ = std::make_unique<OutputFile>(o.vcd_file);
    m.attach_vcd(vcd_->stream());
  }
  if (!o.json_file.empty()) {
    if (o.json_file != "-") json_ = std::make_unique<OutputFile>(o.json_file);
    report_ = std::make_unique<JsonReportWriter>(json_ ? json_->stream() : std::cout);
    m.log().subscribe([w = report_.get()](const Event& e) { w->event(e); });
  }
}

RunOutputs::~RunOutputs() = default;

void RunOutputs::finish(const nlohmann::json& extra) {
  m_.log().flush();
  if (vcd_) {
    m_.finish_vcd();
    vcd_->close();
  }
  if (!o_.current_file.empty()) {
    OutputFile f(o_.current_file);
    write_current_csv(f.stream(), m_.current().steps(), 0, m_.now());
    f.close();
  }
  if (!o_.plot_file.empty()) {
    PlotOptions p;
    p.title = title_;
    p.from = 0;
    p.to = m_.now();
    OutputFile f(o_.plot_file);
    f.stream() << current_plot_svg(m_.current().steps(), low_power_intervals(m_.log()), p);
    f.close();
  }
  if (report_) {
    nlohmann::json rest = {{"final", final_json(m_.backup_registers(), m_.variables())}};
    rest.update(extra);
    report_->finish(rest);
    if (json_) {
      json_->close();
    } else if (!std::cout.flush()) {
      throw std::runtime_error("cannot write the JSON report to standard output");
    }
  }
}

}  // namespace bench
