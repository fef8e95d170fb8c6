#include "cli/options.h"

#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "sim/duration.h"

namespace bench {

namespace {

constexpr int kUsageStatus = 2;

void add_output_options(CLI::App& cmd, BoardOptions& o) {
  cmd.add_option("--json", o.json_file, "Write the events and the final state as JSON");
  cmd.add_option("--vcd", o.vcd_file, "Write every board signal at bit level as a value-change dump");
  cmd.add_option("--current", o.current_file, "Write the supply current over time as CSV");
  cmd.add_option("--plot", o.plot_file, "Draw the supply current over time as SVG");
}

CLI::Option* add_board_options(CLI::App& cmd, BoardOptions& o) {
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
  add_output_options(cmd, o);
  return nt;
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

// The option texts that become board times once the whole line is read.
struct Texts {
  std::string length = "10s", wait = "5s";
  std::vector<std::string> presses, resets, resets_held, cuts;
};

void convert(CommandLine& c, const Texts& t, const CLI::Option& for_opt, const CLI::Option& no_transceiver) {
  c.board.no_transceiver_given = no_transceiver.count() > 0;
  if (c.command == Command::Tour) c.tour.wait = parse_duration(t.wait);
  if (c.command != Command::Run) return;
  RunOptions& r = c.run;
  if (r.cold && (r.bkp0 || r.bkp1)) throw std::invalid_argument("--bkp0/--bkp1 need a warm start, not --cold");
  r.length = c.live.realtime && for_opt.count() == 0 ? kNever : parse_duration(t.length);
  r.presses = times(t.presses, r.length, "--press");
  r.resets = times(t.resets, r.length, "--reset");
  r.resets_held = times(t.resets_held, r.length, "--reset-held");
  r.power_cuts = times(t.cuts, r.length, "--power-cut");
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine c;
  Texts t;
  CLI::App app{"Runs the bench board's firmware images on an emulated board"};
  app.require_subcommand(1);

  auto* run = app.add_subcommand("run", "Run an image with timed button presses, resets and power cuts");
  RunOptions& r = c.run;
  run->add_option("IMAGE", r.image, "Firmware ELF image")->required()->check(CLI::ExistingFile);
  auto* cold_opt = run->add_flag("--cold", r.cold, "Cold start: backup domain lost, LSE stopped (default)");
  run->add_flag("--warm", r.warm, "Warm start: backup domain kept, LSE running")->excludes(cold_opt);
  run->add_option("--bkp0", r.bkp0, "Backup register 0 at the start (implies --warm)");
  run->add_option("--bkp1", r.bkp1, "Backup register 1 at the start (implies --warm)");
  run->add_flag("--hold-button", r.hold_button, "Hold the button through the power-on (released 1 s later)");
  run->add_option("--press", t.presses, "Press the button at this time (held 200 ms)");
  run->add_option("--reset", t.resets, "Reset the board at this time");
  run->add_option("--reset-held", t.resets_held, "Reset the board with the button held (released 1 s later)");
  run->add_option("--power-cut", t.cuts, "Cut the supply at this time and restore it (cold start)");
  auto* for_opt = run->add_option("--for", t.length,
                                  "Board time to run, such as 250ms, 3s, 1.5s (default 10s; with --realtime, until q)");
  auto* run_nt = add_board_options(*run, c.board);
  add_live_options(*run, c.live);

  auto* tour = app.add_subcommand("tour", "The whole lab: experiments 1 to 8 in turn, as a person runs them");
  tour->add_option("IMAGE", c.tour.image, "Firmware ELF image")->required()->check(CLI::ExistingFile);
  tour->add_option("--wait", t.wait, "Time to watch each experiment waiting before the press");
  tour->add_flag("--timeline", c.tour.timeline, "Also print the whole timeline of the tour");
  auto* tour_nt = add_board_options(*tour, c.board);
  add_live_options(*tour, c.live);

  auto* scen = app.add_subcommand("scenario", "Replay a lab sequence kept in a TOML file");
  scen->add_option("FILE", c.scenario.file, "Scenario file (TOML)")->required()->check(CLI::ExistingFile);
  scen->add_flag("--strict", c.board.strict, "Stop at the first misuse of the hardware by the firmware");
  add_output_options(*scen, c.board);
  add_live_options(*scen, c.live);

  ParsedCommandLine result;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int status = app.exit(e, out, err);
    result.out = out.str();
    result.err = err.str();
    result.status = status == 0 ? 0 : kUsageStatus;
    return result;
  }

  c.command = *tour ? Command::Tour : *scen ? Command::Scenario : Command::Run;
  try {
    convert(c, t, *for_opt, *tour ? *tour_nt : *run_nt);
  } catch (const std::exception& e) {
    result.err = std::string("expe-bench: ") + e.what() + "\n";
    result.status = kUsageStatus;
    return result;
  }
  result.line = std::move(c);
  return result;
}

}  // namespace bench
