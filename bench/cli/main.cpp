// expe-bench: runs a firmware image of the bench board on the emulated board and shows
// what the board does, when.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lab/expectation_report.h"
#include "lab/expectations.h"
#include "lab/lab_tour.h"
#include "lab/scenario.h"
#include "lab/tour_report.h"
#include "cli/compare.h"
#include "cli/debugging.h"
#include "cli/live.h"
#include "cli/options.h"
#include "cli/outputs.h"
#include "power/measurement_report.h"
#include "trace/measure.h"
#include "board/machine.h"
#include "trace/event_window.h"
#include "trace/timeline.h"

namespace {

using namespace bench;

BoardConfig board_config(const BoardOptions& o) {
  BoardConfig c;
  c.strict = o.strict;
  c.station = !o.no_station;
  c.loss = o.loss;
  c.seed = o.seed;
  c.msi_error_ppm = static_cast<int>(o.msi_error_percent * 10000.0);
  c.transceiver_fitted = !o.no_transceiver_given;
  c.miso_idle_high = o.no_transceiver != "low";
  c.idle_skip = !o.no_skip;
  return c;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif
#else
constexpr bool kLeakChecked = false;
#endif

// The board of a command. Its teardown (the emulator's tables and code buffer, the kept
// trace) is work the system does anyway when the process exits, and faster: the board is
// left to it, except under AddressSanitizer, whose leak check must see everything freed.
Machine& board_until_exit(const BoardConfig& config) {
  static std::vector<std::unique_ptr<Machine>> boards;
  static struct LeftToTheSystem {
    ~LeftToTheSystem() {
      if (kLeakChecked) return;
      for (auto& b : boards) (void)b.release();
    }
  } left;
  boards.push_back(std::make_unique<Machine>(config));
  return *boards.back();
}

// A fresh page of memory costs the process a fault, and a command that keeps its trace
// (the tour) touches thousands of them: the heap comes in 2 MB pages where the system
// gives them (as glibc's own hugetlb tunable does), grows in steps of kHeapStep, and
// keeps what is freed for reuse instead of giving it back page by page. Allocations up
// to glibc's largest threshold (32 MB) come from it.
void heap_in_large_pages() {
  if (kLeakChecked) return;  // AddressSanitizer has an allocator of its own
  constexpr int kThreshold = 32 << 20;
  constexpr std::size_t kHeapStep = std::size_t{32} << 20, kLargePage = std::size_t{2} << 20;
  if (!mallopt(M_MMAP_THRESHOLD, kThreshold) || !mallopt(M_TRIM_THRESHOLD, 8 * kThreshold) ||
      !mallopt(M_TOP_PAD, static_cast<int>(kHeapStep)))
    return;
  const auto start = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* volatile grown = std::malloc(kHeapStep / 2);  // grows the heap by more than the step
  std::free(grown);                                    // and is kept once freed
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// With --json -, standard output carries the JSON alone and the report goes to stderr.
std::ostream& report_stream(const BoardOptions& o) { return o.json_file == "-" ? std::cerr : std::cout; }

// Exit status of a run that ended: 3 when strict mode stopped it on a guest error, or
// when the firmware faulted or locked up at any time (even if the run went on).
int run_status(const Machine& m, bool ok) {
  if (!ok) {
    std::cerr << "expe-bench: run stopped: " << m.failure() << "\n";
    return 3;
  }
  if (!m.firmware_fault().empty()) {
    std::cerr << "expe-bench: the firmware faulted: " << m.firmware_fault() << "\n";
    return 3;
  }
  return 0;
}

// The current meter and the windows tied to events, over the board's events as they happen.
class Meters {
 public:
  Meters(Machine& m, const MeasureOptions& o) : o_(o), meter_(o.windows) {
    for (const auto& def : o.event_windows) windows_.push_back(std::make_unique<EventWindowTracker>(def));
    m.log().subscribe([this](const Event& e) {
      if (e.kind() == EventKind::current) meter_.current(e.t, e.current().amps, e.current().sureness);
      if (e.kind() == EventKind::mode) meter_.mode(e.t, power_mode(e.mode().mode));
      for (auto& w : windows_) w->event(e);
    });
  }
  // Prints the figures and gives them for the JSON report.
  nlohmann::json finish(Picos end, std::ostream& report, RunOutputs& out) {
    const auto summary = meter_.finish(end, o_.battery_mah);
    std::vector<EventWindowMeasurement> windows;
    for (auto& w : windows_) windows.push_back(w->finish(end));
    print_event_windows(windows, o_.battery_mah, report);
    print_measurements(summary, report);
    out.show_windows(summary.windows);
    nlohmann::json j = measurements_json(summary);
    if (!windows.empty()) j["event_windows"] = event_windows_json(windows);
    return j;
  }

 private:
  const MeasureOptions& o_;
  CurrentMeter meter_;
  std::vector<std::unique_ptr<EventWindowTracker>> windows_;
};

int finish(Machine& m, const CommandLine& c, RunOutputs& out, Meters& meters, bool ok,
           nlohmann::json extra = nlohmann::json::object()) {
  out.finish_timeline();
  std::ostream& report = report_stream(c.board);
  report << "\n";
  extra["measurements"] = meters.finish(m.now(), report, out);
  out.print_energy_profile(report);
  const int status = run_status(m, ok);
  out.finish(extra);
  return status;
}

// Runs one scenario file with its expectations checked as the run goes; returns the run's
// exit status (0 or 3) and fills `results`.
int run_scenario(const Scenario& sc, const CommandLine& c, ScenarioResults& results) {
  BoardConfig cfg = sc.board;
  if (c.board.strict) cfg.strict = true;
  if (c.board.no_skip) cfg.idle_skip = false;
  Machine m(cfg);
  RunOutputs out(m, c.board, sc.path, &report_stream(c.board));
  Meters meters(m, c.measure);
  ExpectationChecker checker(sc.expectations);
  m.log().subscribe([&checker, &results](const Event& e) {
    checker.event(e);
    if (e.kind() == EventKind::uart) results.note(e.t, e.uart().text);
    if (e.kind() == EventKind::diag && e.diag().level != DiagLevel::Unmodelled)
      results.note(e.t, std::string(e.diag().level == DiagLevel::Notice ? "note: " : "guest error: ") + e.diag().text);
  });
  apply_scenario(sc, m);
  const auto started = std::chrono::steady_clock::now();
  const bool ok = c.gdb.port ? debug_board(m, sc.duration, c.gdb) : run_board(m, sc.duration, c.live);
  results.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  results.board_seconds = static_cast<double>(m.now()) / kSec;
  results.file = sc.path;
  out.finish_timeline();
  results.results = checker.finish(m.now(), m);
  nlohmann::json expectations = nlohmann::json::array();
  for (const auto& r : results.results)
    expectations.push_back({{"name", r.name}, {"line", r.line}, {"passed", r.passed}, {"expected", r.expected},
                            {"measured", r.measured}});
  const int status = finish(m, c, out, meters, ok, {{"expectations", expectations}});
  if (status) results.run_error = ok ? "the firmware faulted: " + m.firmware_fault() : "run stopped: " + m.failure();
  std::ostream& report = report_stream(c.board);
  report << "\n";
  print_expectations(results, report);
  return status;
}

// Runs the scenarios one after the other. A run that cannot go on stops the batch; the
// JUnit report still holds every result so far and says why the rest is missing. A
// firmware fault anywhere gives 3, even when a later run could not go on (2).
int run_scenarios(const std::vector<Scenario>& scenarios, const CommandLine& c) {
  std::vector<ScenarioResults> runs;
  int status = 0;
  std::string stopped;  // why the batch stopped early
  for (const auto& sc : scenarios) {
    runs.emplace_back();
    ScenarioResults& results = runs.back();
    results.file = sc.path;
    if (!stopped.empty()) {
      results.run_error = "not run: the batch stopped at " + stopped;
      continue;
    }
    if (scenarios.size() > 1) report_stream(c.board) << (runs.size() == 1 ? "" : "\n") << "== " << sc.path << "\n";
    try {
      const int run = run_scenario(sc, c, results);
      if (run) status = run;
      else if (!all_passed(results) && !status) status = 1;
    } catch (const std::exception& e) {
      stopped = sc.path + ": " + e.what();
      results.run_error = e.what();
      std::cerr << "expe-bench: " << stopped << "\n";
    }
  }
  if (!c.board.junit_file.empty()) {
    OutputFile junit(c.board.junit_file);
    write_junit(runs, junit.stream());
    junit.close();
  }
  return !stopped.empty() && status != 3 ? 2 : status;
}

}  // namespace

int main(int argc, char** argv) {
  heap_in_large_pages();
  ParsedCommandLine parsed = parse_command_line(argc, argv);
  std::cout << parsed.out;
  std::cerr << parsed.err;
  if (!parsed.line) return parsed.status;
  const CommandLine& c = *parsed.line;

  try {
    if (c.command == Command::Run) {
      const RunOptions& r = c.run;
      check_output_paths(c.board, {{"the firmware image", r.image}});
      Machine& m = board_until_exit(board_config(c.board));
      m.load(r.image);
      std::optional<BackupDomain> domain;
      if (r.warm || r.bkp0 || r.bkp1) {
        domain = BackupDomain{};
        domain->lse_running = true;
        domain->registers[0] = r.bkp0.value_or(0);
        domain->registers[1] = r.bkp1.value_or(0);
      }
      for (const auto& p : r.presses) m.click_at(p.at, p.hold);
      for (Picos t : r.resets) m.reset_at(t);
      for (Picos t : r.resets_held) {
        m.press_at(t);
        m.reset_at(t);
        m.release_at(t + kSec);
      }
      for (Picos t : r.power_cuts) m.power_cut_at(t);
      if (r.hold_button) m.hold_button_until_read();
      RunOutputs out(m, c.board, r.image, &report_stream(c.board));
      Meters meters(m, c.measure);
      m.power_on(domain);
      const bool ok = c.gdb.port ? debug_board(m, r.length, c.gdb) : run_board(m, r.length, c.live);
      return finish(m, c, out, meters, ok);
    }
    if (c.command == Command::Tour) {
      const std::string& tour_image = c.tour.image;
      check_output_paths(c.board, {{"the firmware image", tour_image}});
      std::ostream& report = report_stream(c.board);
      Machine& m = board_until_exit(board_config(c.board));
      m.log().retain(true);  // the tour's length is fixed; its table reads the whole trace
      m.load(tour_image);
      RunOutputs out(m, c.board, "Lab tour of " + tour_image);
      Meters meters(m, c.measure);
      const auto steps = schedule_tour(m, c.tour.wait);
      check_windows(c.measure.windows, steps.back().end);
      const bool ok = run_board(m, steps.back().end, c.live);
      // A tour stopped early (q or Ctrl-C with --realtime, a failure) shows only the
      // experiments it reached.
      auto reached = steps;
      while (reached.size() > 1 && reached.back().start >= m.now()) reached.pop_back();
      reached.back().end = std::min(reached.back().end, m.now());
      const auto rows = measure_tour(m.log(), m.current(), reached);
      report << "Lab tour of " << tour_image << ": " << std::fixed << std::setprecision(1)
             << static_cast<double>(m.now()) / kSec << " s of board time\n\n";
      print_tour_table(rows, report);
      report << "\nConsole:\n";
      const auto lines = console_lines(m.log());
      if (lines.empty()) report << "  (nothing printed: this image has no console)\n";
      for (const auto& e : events_of(m.log(), EventKind::uart))
        report << "  " << std::setw(10) << std::setprecision(6) << static_cast<double>(e.t) / kSec << " s  "
               << e.uart().text << "\n";
      report << "\n";
      print_current_sources(report);
      if (c.tour.timeline) {
        report << "\nTimeline:\n";
        print_timeline(m.log(), m.now(), report);
      }
      m.log().flush();
      report << "\n";
      nlohmann::json measurements = meters.finish(m.now(), report, out);
      out.print_energy_profile(report);
      const int status = run_status(m, ok);
      nlohmann::json extra = {{"rows", tour_rows_json(rows)},
                              {"board_time_s", static_cast<double>(m.now()) / kSec},
                              {"measurements", measurements}};
      out.finish(extra);
      return status;
    }
    if (c.command == Command::Compare) {
      const CompareOptions& o = c.compare;
      if (!o.json_file.empty() && o.json_file != "-") OutputFile try_it(o.json_file);  // tried before the runs
      const Comparison cmp = compare_images(o);
      std::ostream& report = o.json_file == "-" ? std::cerr : std::cout;
      print_comparison(cmp, o.max_increase, report);
      if (!o.json_file.empty()) {
        const std::string text = comparison_json(cmp, o.max_increase).dump(2) + "\n";
        if (o.json_file == "-") {
          std::cout << text;
        } else {
          OutputFile f(o.json_file);
          f.stream() << text;
          f.close();
        }
      }
      if (!cmp.fault.empty()) {
        std::cerr << "expe-bench: " << cmp.fault << "\n";
        return 3;
      }
      return o.max_increase && !worse(cmp, *o.max_increase).empty() ? 1 : 0;
    }
    if (c.command == Command::Scenario) {
      // Every file, and every image each one loads, is read and checked before the first run.
      std::vector<Scenario> scenarios;
      std::vector<RunInput> inputs;
      for (const auto& file : c.scenario.files) {
        scenarios.push_back(load_scenario(file));
        Scenario& sc = scenarios.back();
        if (!c.scenario.images.empty()) take_images_from(sc, c.scenario.images);
        check_windows(c.measure.windows, sc.duration);
        check_scenario_images(sc);
        inputs.push_back({"the scenario", file});
        for (const auto& image : scenario_images(sc)) inputs.push_back({"an image of " + file + ",", image});
      }
      check_output_paths(c.board, inputs);
      return run_scenarios(scenarios, c);
    }
  } catch (const std::exception& e) {
    std::cerr << "expe-bench: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
