// expe-bench: runs a firmware image of the bench board on the emulated board and shows
// what the board does, when.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/lab_tour.h"
#include "board/scenario.h"
#include "board/tour_report.h"
#include "cli/live.h"
#include "trace/current_csv.h"
#include "trace/measure.h"
#include "trace/plot.h"
#include "board/machine.h"
#include "sim/duration.h"
#include "trace/json_report.h"
#include "trace/timeline.h"

namespace {

using namespace bench;

struct BoardOptions {
  bool no_station = false;
  double loss = 0.0;
  std::uint64_t seed = 1;
  std::string no_transceiver;  // "", "high" or "low"
  bool no_transceiver_given = false;
  double msi_error_percent = 0.45;
  bool strict = false;
  std::string json_file, vcd_file, current_file, plot_file;
};

void add_board_options(CLI::App& cmd, BoardOptions& o) {
  cmd.add_flag("--no-station", o.no_station, "No receiving station on the air");
  cmd.add_option("--loss", o.loss, "Packet loss probability on the air, 0 to 1")->check(CLI::Range(0.0, 1.0));
  cmd.add_option("--seed", o.seed, "Seed of the packet-loss draws");
  cmd.add_option("--msi-error", o.msi_error_percent, "This board's untrimmed MSI error in percent")
      ->check(CLI::Range(-5.0, 5.0));
  auto* nt = cmd.add_option("--no-transceiver", o.no_transceiver,
                            "No transceiver fitted; MISO then reads high (default) or low")
                 ->expected(0, 1)
                 ->check(CLI::IsMember({"high", "low"}));
  nt->default_str("high");
  cmd.add_flag("--strict", o.strict, "Stop at the first misuse of the hardware by the firmware");
  cmd.add_option("--json", o.json_file, "Write the events and the final state as JSON");
  cmd.add_option("--vcd", o.vcd_file, "Write every board signal at bit level as a value-change dump");
  cmd.add_option("--current", o.current_file, "Write the supply current over time as CSV");
  cmd.add_option("--plot", o.plot_file, "Draw the supply current over time as SVG");
  cmd.callback([&o, nt] { o.no_transceiver_given = nt->count() > 0; });
}

BoardConfig board_config(const BoardOptions& o) {
  BoardConfig c;
  c.strict = o.strict;
  c.station = !o.no_station;
  c.loss = o.loss;
  c.seed = o.seed;
  c.msi_error_ppm = static_cast<int>(o.msi_error_percent * 10000.0);
  c.transceiver_fitted = !o.no_transceiver_given;
  c.miso_idle_high = o.no_transceiver != "low";
  return c;
}

// Times of actions; an action after the end of the run would silently never happen.
std::vector<Picos> times(const std::vector<std::string>& texts, Picos end, const char* option) {
  std::vector<Picos> out;
  for (const auto& t : texts) {
    out.push_back(parse_duration(t));
    if (out.back() > end)
      throw std::invalid_argument(std::string(option) + " " + t + " comes after the end of the run (--for)");
  }
  return out;
}

std::ofstream open_out(const std::string& path) {
  std::ofstream f(path);
  if (!f) throw std::runtime_error("cannot write " + path);
  return f;
}

// Opens the VCD before the run, so that every edge from the power-on is in it.
struct Outputs {
  std::ofstream vcd;
  void start(Machine& m, const BoardOptions& o) {
    if (o.vcd_file.empty()) return;
    vcd = open_out(o.vcd_file);
    m.attach_vcd(vcd);
  }
};

void write_files(Machine& m, const BoardOptions& o, Outputs& out, const nlohmann::json& extra, const std::string& title) {
  if (out.vcd.is_open()) {
    m.finish_vcd();
    out.vcd.close();
  }
  if (!o.current_file.empty()) {
    auto f = open_out(o.current_file);
    write_current_csv(f, m.current().steps(), 0, m.now());
  }
  if (!o.plot_file.empty()) {
    PlotOptions p;
    p.title = title;
    p.from = 0;
    p.to = m.now();
    const auto lp = low_power_intervals(m.log());
    auto f = open_out(o.plot_file);
    f << current_plot_svg(m.current().steps(), lp, p);
  }
  if (!o.json_file.empty()) {
    nlohmann::json j = extra;
    j["events"] = events_json(m.log());
    j["final"] = final_json(m.backup_registers(), m.variables());
    auto f = open_out(o.json_file);
    f << j.dump(1) << '\n';
  }
}

int finish(Machine& m, const BoardOptions& o, Outputs& out, bool ok, const std::string& title) {
  print_timeline(m.log(), m.now(), std::cout);
  if (!ok) std::cerr << "expe-bench: run stopped: " << m.failure() << "\n";
  write_files(m, o, out, nlohmann::json::object(), title);
  return ok ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the bench board's firmware images on an emulated board"};
  app.require_subcommand(1);

  // run
  auto* run = app.add_subcommand("run", "Run an image with timed button presses, resets and power cuts");
  std::string image;
  bool cold = false, warm = false, hold = false;
  std::optional<std::uint32_t> bkp0, bkp1;
  std::vector<std::string> presses, resets, resets_held, cuts;
  std::string duration = "10s";
  BoardOptions ro;
  run->add_option("IMAGE", image, "Firmware ELF image")->required()->check(CLI::ExistingFile);
  auto* cold_opt = run->add_flag("--cold", cold, "Cold start: backup domain lost, LSE stopped (default)");
  run->add_flag("--warm", warm, "Warm start: backup domain kept, LSE running")->excludes(cold_opt);
  run->add_option("--bkp0", bkp0, "Backup register 0 at the start (implies --warm)");
  run->add_option("--bkp1", bkp1, "Backup register 1 at the start (implies --warm)");
  run->add_flag("--hold-button", hold, "Hold the button through the power-on (released 1 s later)");
  run->add_option("--press", presses, "Press the button at this time (held 200 ms)");
  run->add_option("--reset", resets, "Reset the board at this time");
  run->add_option("--reset-held", resets_held, "Reset the board with the button held (released 1 s later)");
  run->add_option("--power-cut", cuts, "Cut the supply at this time and restore it (cold start)");
  auto* for_opt = run->add_option("--for", duration,
                                  "Board time to run, such as 250ms, 3s, 1.5s (default 10s; with --realtime, until q)");
  add_board_options(*run, ro);
  LiveOptions rl;
  add_live_options(*run, rl);

  // tour
  auto* tour = app.add_subcommand("tour", "The whole lab: experiments 1 to 8 in turn, as a person runs them");
  std::string tour_image;
  std::string tour_wait = "5s";
  BoardOptions to;
  tour->add_option("IMAGE", tour_image, "Firmware ELF image")->required()->check(CLI::ExistingFile);
  tour->add_option("--wait", tour_wait, "Time to watch each experiment waiting before the press");
  bool show_timeline = false;
  tour->add_flag("--timeline", show_timeline, "Also print the whole timeline of the tour");
  add_board_options(*tour, to);
  LiveOptions tl;
  add_live_options(*tour, tl);

  // scenario
  auto* scen = app.add_subcommand("scenario", "Replay a lab sequence kept in a TOML file");
  std::string scenario_file;
  BoardOptions so;
  scen->add_option("FILE", scenario_file, "Scenario file (TOML)")->required()->check(CLI::ExistingFile);
  scen->add_flag("--strict", so.strict, "Stop at the first misuse of the hardware by the firmware");
  scen->add_option("--json", so.json_file, "Write the events and the final state as JSON");
  scen->add_option("--vcd", so.vcd_file, "Write every board signal at bit level as a value-change dump");
  scen->add_option("--current", so.current_file, "Write the supply current over time as CSV");
  scen->add_option("--plot", so.plot_file, "Draw the supply current over time as SVG");
  LiveOptions sl;
  add_live_options(*scen, sl);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  try {
    if (*run) {
      if (cold && (bkp0 || bkp1)) throw std::invalid_argument("--bkp0/--bkp1 need a warm start, not --cold");
      const Picos length = rl.realtime && for_opt->count() == 0 ? kNever : parse_duration(duration);
      Machine m(board_config(ro));
      m.load(image);
      std::optional<BackupDomain> domain;
      if (warm || bkp0 || bkp1) {
        domain = BackupDomain{};
        domain->lse_running = true;
        domain->registers[0] = bkp0.value_or(0);
        domain->registers[1] = bkp1.value_or(0);
      }
      for (Picos t : times(presses, length, "--press")) m.click_at(t);
      for (Picos t : times(resets, length, "--reset")) m.reset_at(t);
      for (Picos t : times(resets_held, length, "--reset-held")) {
        m.press_at(t);
        m.reset_at(t);
        m.release_at(t + kSec);
      }
      for (Picos t : times(cuts, length, "--power-cut")) m.power_cut_at(t);
      if (hold) {
        m.press_at(0);
        m.release_at(kSec);
      }
      Outputs out;
      out.start(m, ro);
      m.power_on(domain);
      const bool ok = run_board(m, length, rl);
      return finish(m, ro, out, ok, image);
    }
    if (*tour) {
      Machine m(board_config(to));
      m.load(tour_image);
      Outputs out;
      out.start(m, to);
      const auto steps = schedule_tour(m, parse_duration(tour_wait));
      const bool ok = run_board(m, steps.back().end, tl);
      // A tour stopped early (q or Ctrl-C with --realtime, a failure) shows only the
      // experiments it reached.
      auto reached = steps;
      while (reached.size() > 1 && reached.back().start >= m.now()) reached.pop_back();
      reached.back().end = std::min(reached.back().end, m.now());
      const auto rows = measure_tour(m.log(), m.current(), reached);
      std::cout << "Lab tour of " << tour_image << ": " << std::fixed << std::setprecision(1)
                << static_cast<double>(m.now()) / kSec << " s of board time\n\n";
      print_tour_table(rows, std::cout);
      std::cout << "\nConsole:\n";
      const auto lines = console_lines(m.log());
      if (lines.empty()) std::cout << "  (nothing printed: this image has no console)\n";
      for (const auto& e : events_of(m.log(), "uart"))
        std::cout << "  " << std::setw(10) << std::setprecision(6) << static_cast<double>(e.t) / kSec << " s  "
                  << e.data["text"].get<std::string>() << "\n";
      std::cout << "\n";
      print_current_sources(std::cout);
      if (show_timeline) {
        std::cout << "\nTimeline:\n";
        print_timeline(m.log(), m.now(), std::cout);
      }
      if (!ok) std::cerr << "expe-bench: run stopped: " << m.failure() << "\n";
      nlohmann::json extra = {{"rows", tour_rows_json(rows)}, {"board_time_s", static_cast<double>(m.now()) / kSec}};
      write_files(m, to, out, extra, "Lab tour of " + tour_image);
      return ok ? 0 : 3;
    }
    if (*scen) {
      const Scenario sc = load_scenario(scenario_file);
      BoardConfig cfg = sc.board;
      if (so.strict) cfg.strict = true;
      Machine m(cfg);
      Outputs out;
      out.start(m, so);
      apply_scenario(sc, m);
      const bool ok = run_board(m, sc.duration, sl);
      return finish(m, so, out, ok, scenario_file);
    }
  } catch (const std::exception& e) {
    std::cerr << "expe-bench: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
