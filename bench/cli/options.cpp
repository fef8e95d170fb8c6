/*
 * Turns argv into a checked CommandLine, or into the text and status to exit with. Each option is
 * bound either straight to a field of the CommandLine or to a string in Texts; app.parse() fills
 * both, and convert() then parses the strings, checks the values against one another and writes
 * the results into the same CommandLine. Several subcommands bind to the same fields and strings,
 * which works because exactly one subcommand is taken per call. What convert() refuses it throws,
 * and parse_command_line() hands the message back with the usage status instead of a line.
 */
#include "cli/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "lab/lab_tour.h"
#include "sim/duration.h"

namespace bench {

namespace {

// CLI11 has exit codes of its own; its errors and those thrown by convert() are both brought down
// to this one status.
constexpr int kUsageStatus = 2;
// The tour keeps its whole trace for its table, about a megabyte per second of waiting
// over its eight experiments: a minute shows any waiting state many times over.
constexpr Picos kMaxTourWait = 60 * kSec;

// The option texts that become values once the whole line is read, where CLI11's own
// conversions would let through what has no meaning (NaN, a negative seed wrapped round).
struct Texts {
  // length and wait start with a text, so convert() can parse them without asking whether they
  // were given. For the other single strings, empty means not given, and the value they would set
  // is left alone.
  std::string length = "10s", wait = "5s", max_increase;
  std::string compare_for;  // compare: a run of this length instead of the tour
  std::vector<std::string> presses, resets, resets_held, cuts;
  std::string loss, seed, msi_error;
  std::vector<std::string> windows;  // --measure
  std::string battery;
};

// A finite number within [lo, hi]; NaN and infinities have no meaning for any input.
double number(const std::string& text, const char* option, double lo, double hi, const char* suffix = "") {
  // One suffix character is dropped, and only when something stands before it: with the suffix
  // "%", "0.45%" becomes "0.45", while a lone "%" stays and is refused below.
  std::string digits = text;
  if (*suffix && digits.size() > 1 && digits.back() == *suffix) digits.pop_back();
  char* end = nullptr;
  // strtod skips leading blanks by itself, so a text that begins with one is kept away from it.
  // For such a text, and for an empty one, end stays null, which the test below takes as a
  // failure.
  const double v = digits.empty() || std::isspace(static_cast<unsigned char>(digits[0]))
                       ? NAN
                       : std::strtod(digits.c_str(), &end);
  std::ostringstream range;
  range << lo << " to " << hi;
  // *end is not zero when strtod stopped early: "0.5x" leaves "x", and "abc" leaves the whole
  // text. Both limits are themselves accepted.
  if (!end || *end || !std::isfinite(v) || v < lo || v > hi)
    throw std::invalid_argument(std::string(option) + " must be a number from " + range.str() + ", not '" + text + "'");
  return v;
}

// "T" or "T:HOLD": a press at T held for HOLD (200 ms when not given).
std::vector<Press> presses(const std::vector<std::string>& texts, Picos end) {
  std::vector<Press> out;
  for (const auto& text : texts) {
    // Without a colon find() gives npos, and substr(0, npos) is the whole text: "3s" keeps the
    // default hold of Press, while "3s:1.5s" gives at = 3 s and hold = 1.5 s.
    const auto colon = text.find(':');
    Press p;
    p.at = parse_duration(text.substr(0, colon));
    if (colon != std::string::npos) p.hold = parse_duration(text.substr(colon + 1));
    if (p.hold == 0) throw std::invalid_argument("--press " + text + ": a press is held for longer than 0");
    // Only the moment of pressing is held against the end: a press at exactly the end passes, and
    // so does one whose release would fall after it.
    if (p.at > end) throw std::invalid_argument("--press " + text + " comes after the end of the run (--for)");
    out.push_back(p);
  }
  return out;
}

// from_chars accepts neither blanks nor a sign for an unsigned type, and reports a value beyond 64
// bits as an error. It stops without an error at the first character that is no digit, so its end
// must be compared with the end of the text: "12x" would otherwise pass as 12.
std::uint64_t seed(const std::string& text) {
  std::uint64_t v = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || err != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("--seed must be an integer from 0 to 18446744073709551615, not '" + text + "'");
  return v;
}

// The options keep references to the fields of o, so o must outlive the parsing. Both the board
// subcommands and scenario register their outputs through here.
void add_output_options(CLI::App& cmd, BoardOptions& o) {
  cmd.add_option("--json", o.json_file, "Write the events and the final state as JSON");
  cmd.add_option("--vcd", o.vcd_file, "Write every board signal at bit level as a value-change dump");
  cmd.add_option("--current", o.current_file, "Write the supply current over time as CSV");
  cmd.add_option("--plot", o.plot_file, "Draw the supply current over time as SVG");
  cmd.add_option("--coverage", o.coverage_file,
                 "Write the line coverage of the firmware's sources as LCOV (genhtml FILE -o DIR renders it)");
  cmd.add_option("--energy-profile", o.energy_profile_file,
                 "Write the charge drawn by function and source line in the callgrind format (kcachegrind FILE)");
}

// Hands back the --no-transceiver option because its value may be left out: convert() records from
// its count() that it was given, apart from the text stored in o.no_transceiver.
CLI::Option* add_board_options(CLI::App& cmd, BoardOptions& o, Texts& t) {
  cmd.add_flag("--no-station", o.no_station, "No receiving station on the air");
  cmd.add_option("--loss", t.loss, "Packet loss probability on the air, 0 to 1");
  cmd.add_option("--seed", t.seed, "Seed of the packet-loss draws, 0 to 18446744073709551615");
  cmd.add_option("--msi-error", t.msi_error,
                 "This board's untrimmed MSI error in percent, -5 to 5, such as 0.45 or 0.45% (default 0.45)");
  auto* nt = cmd.add_option("--no-transceiver", o.no_transceiver,
                            "No transceiver fitted; MISO then reads high (default) or low")
                 ->expected(0, 1)
                 ->check(CLI::IsMember({"high", "low"}));
  nt->default_str("high");
  cmd.add_flag("--strict", o.strict, "Stop at the first misuse of the hardware by the firmware");
  cmd.add_flag("--no-skip", o.no_skip, "Emulate every instruction of idle loops too and send the console bit by bit (same results, slower)");
  add_output_options(cmd, o);
  return nt;
}

// Times of actions; an action after the end of the run would silently never happen.
std::vector<Picos> times(const std::vector<std::string>& texts, Picos end, const char* option) {
  std::vector<Picos> out;
  for (const auto& t : texts) {
    out.push_back(parse_duration(t));
    // A time equal to the end is accepted, as for a press.
    if (out.back() > end)
      throw std::invalid_argument(std::string(option) + " " + t + " comes after the end of the run (--for)");
  }
  return out;
}

void add_measure_options(CLI::App& cmd, Texts& t) {
  cmd.add_option("--measure", t.windows,
                 "Measure the supply current over FROM..TO, such as 2s..7s or 5s..end, or over windows tied to events: "
                 "stop2 (each stay), PB13:rise..PB13:rise, PC10:rise..+1s, console:/OK/..+50ms (repeatable)");
  cmd.add_option("--battery", t.battery, "Print the life of a battery of this capacity (mAh) at each window's average");
}

}  // namespace

void check_windows(const std::vector<MeasureWindow>& windows, Picos end) {
  // For a run of 10 s, 2s..10s passes, while 2s..11s is refused for its end. An open window has to
  // == kNever and is judged by its start alone: 5s..end passes, and 10s..end is refused because
  // nothing of it would be left.
  if (end == kNever) return;
  for (const auto& w : windows)
    if ((w.to != kNever && w.to > end) || w.from >= end)
      throw std::invalid_argument("--measure " + w.text + " goes past the end of the run");
}

namespace {

// Needs c.command set and the parsing finished. Checks common to the subcommands come first, then
// those of the chosen one; compare returns from its own branch, and what follows the last command
// test is for run alone. It throws at the first mistake, leaving c partly filled, so c must not be
// used after an exception.
void convert(CommandLine& c, const Texts& t, const CLI::Option& for_opt, const CLI::Option& no_transceiver) {
  c.board.no_transceiver_given = no_transceiver.count() > 0;
  if (!t.loss.empty()) c.board.loss = number(t.loss, "--loss", 0.0, 1.0);
  if (!t.seed.empty()) c.board.seed = seed(t.seed);
  if (!t.msi_error.empty()) c.board.msi_error_percent = number(t.msi_error, "--msi-error", -5.0, 5.0, "%");
  for (const auto& w : t.windows) {
    try {
      c.measure.windows.push_back(parse_measure_window(w));
    } catch (const std::invalid_argument&) {
      // Not two times: a window tied to events, or a mistake told as the plain form's.
      const EventWindowDef def = parse_event_window(w);
      // This rethrows the exception of parse_measure_window(), still the one being handled, so a
      // text that names no event is reported by the error of the plain form.
      if (!def.by_events()) throw;
      c.measure.event_windows.push_back(def);
    }
  }
  if (!t.battery.empty()) {
    c.measure.battery_mah = number(t.battery, "--battery", 0.0, 1e9);
    // number() accepts its lower limit, so a capacity of 0 gets through the range check and is
    // refused separately.
    if (*c.measure.battery_mah == 0) throw std::invalid_argument("--battery must be a capacity above 0 mAh");
  }
  if (c.gdb.wait && !c.gdb.port) throw std::invalid_argument("--gdb-wait needs --gdb PORT");
  if (c.gdb.port && c.live.realtime) throw std::invalid_argument("--gdb and --realtime do not go together");
  if (c.gdb.port && c.live.on_pty()) throw std::invalid_argument("--gdb and --uart pty do not go together");
  check_live_options(c.live);
  if (c.command == Command::Tour) {
    c.tour.wait = parse_duration(t.wait);
    // A wait of exactly kMinTourWait passes, and so does one of exactly kMaxTourWait below.
    if (c.tour.wait < kMinTourWait)
      throw std::invalid_argument("--wait " + t.wait + " is too short to see two LED flashes and two frames before "
                                  "the press: at least 4.5s");
    if (c.tour.wait > kMaxTourWait)
      throw std::invalid_argument("--wait " + t.wait + " is longer than the tour keeps: at most 60s (a longer wait "
                                  "is a run: expe-bench run IMAGE --warm --bkp0 N --for TIME)");
  }
  if (c.command == Command::Scenario && c.scenario.files.size() > 1) {
    const BoardOptions& o = c.board;
    // Each run would write these files anew, and only the last one's would be kept.
    if (!o.json_file.empty() || !o.vcd_file.empty() || !o.current_file.empty() || !o.plot_file.empty() ||
        !o.coverage_file.empty() || !o.energy_profile_file.empty() || c.gdb.port || c.live.realtime)
      throw std::invalid_argument(
          "--json, --vcd, --current, --plot, --coverage, --energy-profile, --gdb and --realtime take one scenario "
          "file");
  }
  if (c.command == Command::Compare) {
    c.compare.wait = parse_duration(t.wait);
    if (c.compare.wait < kMinTourWait) throw std::invalid_argument("--wait " + t.wait + " is too short: at least 4.5s");
    if (!t.max_increase.empty()) c.compare.max_increase = parse_increase(t.max_increase);
    // Without --for there is no single run to describe, so options that would be ignored are
    // refused. bkp0 is tested for presence, not value: --bkp0 0 counts as given.
    if (t.compare_for.empty()) {
      if (c.run.warm || c.run.bkp0 || !t.presses.empty())
        throw std::invalid_argument("--warm, --bkp0 and --press describe a run: give its length with --for");
      return;
    }
    if (!c.compare.scenario.empty()) throw std::invalid_argument("--scenario and --for are two runs: give one");
    // --warm, --bkp0 and --press were read into the places that the run subcommand uses too; here
    // they are copied into the run that both images get.
    CompareRun run;
    run.length = parse_duration(t.compare_for);
    if (run.length == 0) throw std::invalid_argument("--for must be longer than 0");
    run.warm = c.run.warm;
    run.bkp0 = c.run.bkp0;
    for (const Press& p : presses(t.presses, run.length)) run.presses.push_back({p.at, p.hold});
    c.compare.run = run;
    return;
  }
  if (c.command != Command::Run) return;
  RunOptions& r = c.run;
  // CLI11 already keeps --cold and --warm apart; this covers the registers, which stand for a warm
  // start even when --warm is not written.
  if (r.cold && (r.bkp0 || r.bkp1)) throw std::invalid_argument("--bkp0/--bkp1 need a warm start, not --cold");
  // t.length is never empty by default, so only the option's count tells "10s" typed by the user
  // from the default. A realtime run without --for has no end; with --for it keeps the length
  // given. The length must be settled before the calls below, which check their times against it.
  r.length = c.live.realtime && for_opt.count() == 0 ? kNever : parse_duration(t.length);
  if (r.length == 0) throw std::invalid_argument("--for must be longer than 0 (a run of no board time shows nothing)");
  r.presses = presses(t.presses, r.length);
  r.resets = times(t.resets, r.length, "--reset");
  r.resets_held = times(t.resets_held, r.length, "--reset-held");
  r.power_cuts = times(t.cuts, r.length, "--power-cut");
  check_windows(c.measure.windows, r.length);
}

}  // namespace

// c and t must live until app.parse() and convert() are done, since the options write into them by
// reference; c is moved into the result only after that.
ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine c;
  Texts t;
  CLI::App app{"Runs the bench board's firmware images on an emulated board"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "expe-bench " EXPE_BENCH_VERSION);

  auto* run = app.add_subcommand("run", "Run an image with timed button presses, resets and power cuts");
  RunOptions& r = c.run;
  run->add_option("IMAGE", r.image, "Firmware ELF image")->required()->check(CLI::ExistingFile);
  auto* cold_opt = run->add_flag("--cold", r.cold, "Cold start: backup domain lost, LSE stopped (default)");
  run->add_flag("--warm", r.warm, "Warm start: backup domain kept, LSE running")->excludes(cold_opt);
  run->add_option("--bkp0", r.bkp0, "Backup register 0 at the start (implies --warm)");
  run->add_option("--bkp1", r.bkp1, "Backup register 1 at the start (implies --warm)");
  run->add_flag("--hold-button", r.hold_button,
                "Hold the button from the power-on until the firmware has read it (about 2 s on a cold start)");
  run->add_option("--press", t.presses, "Press the button at T, held 200 ms; T:HOLD holds it for HOLD (3s:1.5s)");
  run->add_option("--reset", t.resets, "Reset the board at this time");
  run->add_option("--reset-held", t.resets_held, "Reset the board with the button held (released 1 s later)");
  run->add_option("--power-cut", t.cuts, "Cut the supply at this time and restore it (cold start)");
  // Kept for convert(), which needs to know whether --for was typed.
  auto* for_opt = run->add_option("--for", t.length,
                                  "Board time to run, such as 250ms, 3s, 1.5s (default 10s; with --realtime, until q)");
  auto* run_nt = add_board_options(*run, c.board, t);
  add_live_options(*run, c.live);
  add_measure_options(*run, t);
  add_gdb_options(*run, c.gdb);

  auto* tour = app.add_subcommand("tour", "The whole lab: experiments 1 to 8 in turn, as a person runs them");
  tour->add_option("IMAGE", c.tour.image, "Firmware ELF image")->required()->check(CLI::ExistingFile);
  // capture_default_str() takes the text t.wait holds at this moment, "5s", as the default shown
  // in the help.
  tour->add_option("--wait", t.wait, "Time to watch each experiment waiting before the press (4.5s to 60s)")
      ->capture_default_str();
  tour->add_flag("--timeline", c.tour.timeline, "Also print the whole timeline of the tour");
  auto* tour_nt = add_board_options(*tour, c.board, t);
  add_live_options(*tour, c.live);
  add_measure_options(*tour, t);

  auto* scen = app.add_subcommand("scenario", "Replay a lab sequence kept in a TOML file");
  // The files are checked when read, so that a stray option's value is told as the option.
  scen->add_option("FILE", c.scenario.files, "Scenario files (TOML), run one after the other")->required();
  // Registered singly rather than through add_board_options(), so --loss, --seed, --msi-error,
  // --no-station and --no-transceiver are unknown options to scenario.
  scen->add_flag("--strict", c.board.strict, "Stop at the first misuse of the hardware by the firmware");
  scen->add_flag("--no-skip", c.board.no_skip, "Emulate every instruction of idle loops too and send the console bit by bit (same results, slower)");
  add_output_options(*scen, c.board);
  scen->add_option("--images", c.scenario.images,
                   "Take the scenarios' images by file name from this folder (another build's build/fw)")
      ->check(CLI::ExistingDirectory);
  scen->add_option("--junit", c.board.junit_file,
                   "Write the expectations' results as JUnit XML (a test suite per scenario file)");
  add_live_options(*scen, c.live);
  add_measure_options(*scen, t);
  add_gdb_options(*scen, c.gdb);

  auto* cmp = app.add_subcommand("compare", "Run the same tour or scenario on two images and compare their figures");
  cmp->add_option("A", c.compare.a, "The reference image (ELF)")->required()->check(CLI::ExistingFile);
  cmp->add_option("B", c.compare.b, "The image compared with it (ELF)")->required()->check(CLI::ExistingFile);
  cmp->add_option("--scenario", c.compare.scenario, "Run this scenario file on both images instead of the tour")
      ->check(CLI::ExistingFile);
  cmp->add_option("--wait", t.wait, "The tour's time waiting before each press (at least 4.5s)")->capture_default_str();
  cmp->add_option("--max-increase", t.max_increase,
                  "Exit with status 1 when B draws more than this over A in any phase (current or energy), such as 2%");
  // Here --json and --no-skip go to c.compare, not to c.board as for the other subcommands.
  cmp->add_option("--json", c.compare.json_file, "Write the figures as JSON (- for standard output)");
  cmp->add_flag("--no-skip", c.compare.no_skip, "Emulate every instruction of idle loops too and send the console bit by bit (same results, slower)");
  cmp->add_option("--for", t.compare_for, "Compare a run of this length (as `run` takes it) instead of the tour");
  cmp->add_flag("--warm", c.run.warm, "The run starts warm: backup domain kept, LSE running");
  cmp->add_option("--bkp0", c.run.bkp0, "Backup register 0 at the start of the run (implies --warm)");
  cmp->add_option("--press", t.presses, "Press the button at T in the run, held 200 ms; T:HOLD holds it for HOLD");

  ParsedCommandLine result;
  try {
    // Help and version requests also leave parse() as exceptions derived from ParseError.
    // app.exit() writes their text to the streams it is given and returns 0 for them, so they end
    // with status 0.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int status = app.exit(e, out, err);
    result.out = out.str();
    result.err = err.str();
    result.status = status == 0 ? 0 : kUsageStatus;
    return result;
  }

  // An App converts to true when it was parsed. Since one subcommand is required, none of the
  // first three means run.
  c.command = *tour ? Command::Tour : *scen ? Command::Scenario : *cmp ? Command::Compare : Command::Run;
  try {
    // For scenario and compare the option of run is passed, whose count is 0 there, so
    // no_transceiver_given stays false.
    convert(c, t, *for_opt, *tour ? *tour_nt : *run_nt);
  } catch (const std::exception& e) {
    result.err = std::string("expe-bench: ") + e.what() + "\n";
    result.status = kUsageStatus;
    return result;
  }
  // line is set on this path only; an empty line tells the caller to print the texts and exit with
  // status.
  result.line = std::move(c);
  return result;
}

}  // namespace bench
