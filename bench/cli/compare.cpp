/*
 * Runs two firmware images under the same conditions and compares their current, energy, time per
 * chip mode, radio frames and charge per function. compare_images() runs A to its end and then B,
 * each on a Machine of its own, and gathers each run in a Side. Figures of the two sides are
 * matched by a text key, "phase|figure|unit", which is split again for the result. worse(),
 * print_comparison() and comparison_json() work from the finished Comparison alone.
 */
#include "cli/compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "board/machine.h"
#include "lab/lab_tour.h"
#include "lab/profile_recorder.h"
#include "lab/scenario.h"
#include "lab/tour_report.h"
#include "power/energy_profile.h"
#include "power/measurement_report.h"
#include "sim/duration.h"
#include "sim/format.h"
#include "trace/measure.h"

namespace bench {

namespace {

using Charges = std::map<std::string, double>;  // self charge by function, coulombs

// The functions listed per phase: those whose charge changed most.
constexpr std::size_t kFunctionsPerPhase = 3;
// A change smaller than this share of the phase's charge is noise, not worth a line.
constexpr double kNegligibleShare = 0.005;

// Gives the charge since recording began, not since the last call; a phase's share is the
// difference of two snapshots. finish() comes before each reading of the profile.
Charges snapshot(ProfileRecorder& r, const Machine& m) {
  r.finish();
  Charges out;
  for (const auto& f : cost_by_function(r.profile(), m.image())) out[f.function] = coulombs(f.self.charge());
  return out;
}

// A function at 5 C in the earlier snapshot and 8 C in the later one gets 3 C. One that did not
// run in between stays in the map with 0.
Charges minus(const Charges& later, const Charges& earlier) {
  Charges out = later;
  for (const auto& [fn, q] : earlier) out[fn] -= q;
  return out;
}

// What one image's run gave. figures is a list because its order is the order of the printed
// table; phases is sorted by name, so phase_order keeps the order in which the phases ran.
struct Side {
  std::vector<std::pair<std::string, double>> figures;  // "phase|figure|unit" -> value
  std::map<std::string, Charges> phases;                // phase -> charge by function
  std::vector<std::string> phase_order;
  std::string fault;
};

// The key is split later at its first and last bar, so neither phase nor unit may contain one.
void add(Side& s, const std::string& phase, const std::string& figure, const std::string& unit, double v) {
  s.figures.push_back({phase + "|" + figure + "|" + unit, v});
}

// Time in each chip mode over [from, to), from the mode changes of the log.
std::map<std::string, Picos> time_in_modes(const EventLog& log, Picos from, Picos to) {
  std::map<std::string, Picos> out;
  const Event* last = nullptr;
  // Books the time of the mode entered at `last`, clipped to the window. A mode held from 2 s to 5
  // s, seen over [3 s, 10 s), counts from 3 s to 5 s, so 2 s. Before the first mode event nothing
  // is booked.
  auto close = [&](Picos until) {
    if (!last) return;
    const Picos a = std::max(last->t, from), b = std::min(until, to);
    if (b > a) out[mode_name(last->mode().mode)] += b - a;
  };
  for (const auto& e : log.events()) {
    if (e.kind() != EventKind::mode) continue;
    // Relies on the log being in time order. Events before `from` are still walked, since the last
    // of them tells the mode the window opens in.
    if (e.t >= to) break;
    close(e.t);
    last = &e;
  }
  // The last mode found has no later change inside the window, so it is closed at the window's
  // end.
  close(to);
  return out;
}

void add_modes(Side& s, const std::string& phase, const std::map<std::string, Picos>& modes) {
  for (const auto& [mode, t] : modes) add(s, phase, "time in " + mode, "s", seconds(t));
}

BoardConfig config(const CompareOptions& o) {
  BoardConfig c;
  c.strict = false;
  c.idle_skip = !o.no_skip;
  return c;
}

Side run_tour(const std::string& image, const CompareOptions& o) {
  Side s;
  Machine m(config(o));
  // The events are kept because measure_tour() and time_in_modes() go back over them once the
  // whole tour has run.
  m.log().retain(true);
  m.load(image);
  ProfileRecorder recorder(m);
  const auto steps = schedule_tour(m, o.wait);
  // The baseline: charge already booked by now is left out of the first waiting phase.
  Charges last = snapshot(recorder, m);
  for (const auto& step : steps) {
    const std::string exp = "exp " + std::to_string(step.experiment);
    m.run_until(step.press);
    // Each step is cut at the press and at its end. Every snapshot closes one phase and is the
    // baseline of the next, so no charge is lost or counted twice between them.
    Charges now = snapshot(recorder, m);
    s.phases[exp + " waiting"] = minus(now, last);
    s.phase_order.push_back(exp + " waiting");
    last = now;
    m.run_until(step.end);
    now = snapshot(recorder, m);
    s.phases[exp + " acting"] = minus(now, last);
    s.phase_order.push_back(exp + " acting");
    last = now;
  }
  const auto rows = measure_tour(m.log(), m.current(), steps);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows and steps are paired by index, so rows[i] must describe steps[i].
    const TourRow& r = rows[i];
    const std::string exp = "exp " + std::to_string(r.experiment);
    add(s, exp + " waiting", "average current", "mA", r.waiting_ma);
    // A missing period energy is entered as 0. If only B has one, the change reads "new", and
    // worse() lists it under any limit.
    add(s, exp + " waiting", "energy per LED period", "uJ", r.period_energy_uj.value_or(0));
    add_modes(s, exp + " waiting", time_in_modes(m.log(), steps[i].start, steps[i].press));
    add(s, exp + " acting", "average current", "mA", r.acting_ma);
    add_modes(s, exp + " acting", time_in_modes(m.log(), steps[i].press, steps[i].end));
    // The frame counts belong to the whole step. Their phase, "exp N", is not in phase_order, so
    // it gets figures but no list of functions.
    add(s, exp, "frames sent", "", r.frames_sent);
    add(s, exp, "frames acknowledged", "", r.frames_acked);
  }
  s.fault = m.firmware_fault();
  return s;
}

// The scenario file, or the run given on the command line as one.
Scenario what_to_run(const CompareOptions& o) {
  if (!o.scenario.empty()) return load_scenario(o.scenario);
  Scenario sc;
  sc.path = "the run";
  // o.run must be set here: compare_images() takes this path only with a scenario or a run, and
  // the scenario has returned above.
  sc.duration = o.run->length;
  // A bkp0 value alone is enough for a warm start; a warm start without one puts 0 in the
  // register.
  if (o.run->warm || o.run->bkp0) {
    BackupDomain d;
    d.lse_running = true;
    d.registers[0] = o.run->bkp0.value_or(0);
    sc.start = d;
  }
  for (const auto& [at, hold] : o.run->presses) sc.actions.push_back({at, "press", "", hold});
  return sc;
}

Side run_scenario_side(const std::string& image, const CompareOptions& o) {
  Side s;
  Scenario sc = what_to_run(o);
  // The image and these two board settings override the scenario's own, so that both sides differ
  // in the image alone.
  sc.image = image;
  sc.board.strict = false;
  sc.board.idle_skip = !o.no_skip;
  Machine m(sc.board);
  m.log().retain(true);
  apply_scenario(sc, m);
  ProfileRecorder recorder(m);
  m.run_until(sc.duration);
  s.phases["run"] = snapshot(recorder, m);
  s.phase_order.push_back("run");
  const Currents q = m.current().charge(0, m.now());
  // Coulombs over seconds are amperes: 0.02 C in 10 s gives 2 mA.
  add(s, "run", "average current", "mA", q.total() / seconds(m.now()) * 1e3);
  add(s, "run", "energy", "uJ", q.total() * kSupplyVolts * 1e6);
  const auto flashes = pulses(m.log(), "PB13");
  if (flashes.size() >= 2) {
    // Measured from the start of the first flash to the start of the last, so 5 flashes span 4
    // whole periods. With fewer than two flashes the figure is left out.
    const Picos from = flashes.front().start, to = flashes.back().start;
    add(s, "run", "energy per LED period", "uJ",
        m.current().energy_joules(from, to) * 1e6 / static_cast<double>(flashes.size() - 1));
  }
  add_modes(s, "run", time_in_modes(m.log(), 0, m.now()));
  int sent = 0, acked = 0;
  const auto radio = events_of(m.log(), EventKind::radio);
  for (std::size_t i = 0; i < radio.size(); ++i) {
    // An attempt number that does not rise marks a new frame. Attempts 1, 2, 3, 1 are two frames,
    // the first of them sent three times.
    if (i == 0 || radio[i].radio().attempt <= radio[i - 1].radio().attempt) ++sent;
    if (radio[i].radio().acked) ++acked;
  }
  add(s, "run", "frames sent", "", sent);
  add(s, "run", "frames acknowledged", "", acked);
  s.fault = m.firmware_fault();
  return s;
}

std::string value_text(double v, const std::string& unit) {
  if (unit.empty()) return fmt("%.0f", v);
  // Small currents get a fourth decimal: 0.0042 mA would otherwise show as 0.004.
  if (unit == "mA") return fmt(v < 0.01 ? "%.4f mA" : "%.3f mA", v);
  if (unit == "uJ") return fmt("%.0f uJ", v);
  return fmt("%.3f ", v) + unit;
}

// A change from 0 has no percentage, hence "new". "=" needs exact equality, so a tiny difference
// shows as "+0.0 %" or "-0.0 %".
std::string change_text(const ComparedFigure& f) {
  if (f.a == f.b) return "=";
  if (f.a == 0) return "new";
  return fmt("%+.1f %%", f.change() * 100);
}

}  // namespace

double parse_increase(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '%') t.pop_back();
  char* end = nullptr;
  const double v = t.empty() ? NAN : std::strtod(t.c_str(), &end);
  // "2%" and "2" both give 0.02. The empty text is tested first because `end` is still null then.
  // Left-over characters fail on *end, and the "nan" and "inf" that strtod accepts fail on
  // isfinite.
  if (t.empty() || *end || !std::isfinite(v) || v < 0)
    throw std::invalid_argument("--max-increase must be a percentage of 0 or more, such as 2% , not '" + text + "'");
  return v / 100.0;
}

Comparison compare_images(const CompareOptions& o) {
  Comparison c;
  c.a = o.a;
  c.b = o.b;
  const bool tour = o.scenario.empty() && !o.run;
  c.what = !o.scenario.empty() ? o.scenario
           : o.run            ? fmt("a run of %g s", seconds(o.run->length)) +
                                   (o.run->warm || o.run->bkp0 ? ", warm start" : ", cold start") +
                                   (o.run->bkp0 ? " in experiment " + std::to_string(*o.run->bkp0) : "")
                              : "the lab tour";
  if (!o.scenario.empty()) load_scenario(o.scenario);  // a bad file is told before any run
  Side a = tour ? run_tour(o.a, o) : run_scenario_side(o.a, o);
  Side b = tour ? run_tour(o.b, o) : run_scenario_side(o.b, o);
  // Every figure of either side, in A's order with B's own ones after the phase's.
  std::vector<std::string> keys;
  for (const auto& f : a.figures) keys.push_back(f.first);
  for (const auto& f : b.figures) {
    if (std::find(keys.begin(), keys.end(), f.first) != keys.end()) continue;
    const std::string phase = f.first.substr(0, f.first.find('|'));
    // Finds the place after the phase's last figure. A mode that only B enters while waiting in
    // exp 1 thus lands at the end of that phase's rows; a phase unknown to A goes to the end of
    // the table. The search is repeated for each key because the insertion invalidates iterators.
    auto at = keys.end();
    for (auto k = keys.begin(); k != keys.end(); ++k)
      if (k->substr(0, k->find('|')) == phase) at = k + 1;
    keys.insert(at, f.first);
  }
  auto value = [](const Side& side, const std::string& key) {
    const auto it = std::find_if(side.figures.begin(), side.figures.end(), [&](const auto& f) { return f.first == key; });
    // A figure that one side lacks counts as 0, which is exact for a mode it never entered.
    return it == side.figures.end() ? 0.0 : it->second;
  };
  for (const auto& key : keys) {
    ComparedFigure f;
    const std::size_t p1 = key.find('|'), p2 = key.rfind('|');
    f.phase = key.substr(0, p1);
    f.figure = key.substr(p1 + 1, p2 - p1 - 1);
    f.unit = key.substr(p2 + 1);
    f.a = value(a, key);
    f.b = value(b, key);
    // Only current and energy are held to the limit; mode times and frame counts are shown for
    // information.
    f.limited = f.unit == "mA" || f.unit == "uJ";
    c.figures.push_back(f);
  }
  for (const auto& phase : a.phase_order) {
    const Charges& qa = a.phases[phase];
    const Charges& qb = b.phases[phase];
    double total = 0;
    // The threshold is a share of A's charge in the phase: with 2 mC in total, changes up to 10 uC
    // are left out.
    for (const auto& [fn, q] : qa) total += q;
    std::map<std::string, ComparedFunction> fns;
    for (const auto& [fn, q] : qa) fns[fn] = {phase, fn, q, 0};
    // Joins the two maps by function name, so a function that exists in only one image is listed
    // too.
    for (const auto& [fn, q] : qb) {
      auto& f = fns[fn];
      f.phase = phase;
      f.function = fn;
      f.b = q;
    }
    std::vector<ComparedFunction> list;
    for (const auto& [fn, f] : fns)
      if (std::abs(f.b - f.a) > kNegligibleShare * total) list.push_back(f);
    // Sorted by size of change whatever its sign, so a large saving ranks beside a large increase.
    std::sort(list.begin(), list.end(),
              [](const auto& x, const auto& y) { return std::abs(x.b - x.a) > std::abs(y.b - y.a); });
    if (list.size() > kFunctionsPerPhase) list.resize(kFunctionsPerPhase);
    c.functions.insert(c.functions.end(), list.begin(), list.end());
  }
  // Only one fault is kept: B's is told only when A had none. The figures are still returned.
  if (!a.fault.empty()) c.fault = "A (" + o.a + ") faulted: " + a.fault;
  else if (!b.fault.empty()) c.fault = "B (" + o.b + ") faulted: " + b.fault;
  return c;
}

std::vector<ComparedFigure> worse(const Comparison& c, double max_increase) {
  std::vector<ComparedFigure> out;
  // At a limit of 2 %, A at 10 mA allows B up to 10.2 mA. The absolute margin of 1e-9 keeps
  // rounding differences out when A or the limit is 0.
  for (const auto& f : c.figures)
    if (f.limited && f.b > f.a * (1 + max_increase) && f.b - f.a > 1e-9) out.push_back(f);
  return out;
}

void print_comparison(const Comparison& c, std::optional<double> max_increase, std::ostream& out) {
  out << "A: " << c.a << "\nB: " << c.b << "\non " << c.what << "\n\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-13s %-26s %14s %14s %10s\n", "phase", "figure", "A", "B", "B - A");
  out << line;
  for (const auto& f : c.figures) {
    std::snprintf(line, sizeof line, "%-13s %-26s %14s %14s %10s\n", f.phase.c_str(), f.figure.c_str(),
                  value_text(f.a, f.unit).c_str(), value_text(f.b, f.unit).c_str(), change_text(f).c_str());
    out << line;
  }
  out << "\nFunctions whose charge changed most (self charge: their instructions, the sleep they entered,\n"
         "the parts they switched on):\n";
  if (c.functions.empty()) out << "  none by more than " << kNegligibleShare * 100 << " % of a phase's charge\n";
  for (const auto& f : c.functions) {
    std::snprintf(line, sizeof line, "  %-13s %12s -> %-12s %s\n", f.phase.c_str(), format_charge(f.a).c_str(),
                  format_charge(f.b).c_str(), f.function.c_str());
    out << line;
  }
  // Without a limit the report ends with the table and the functions; no verdict is given.
  if (!max_increase) return;
  const auto bad = worse(c, *max_increase);
  out << "\n";
  if (bad.empty()) {
    out << "B is within " << fmt("%g", *max_increase * 100) << " % of A in every phase's current and energy\n";
    return;
  }
  out << "B is worse than A by more than " << fmt("%g", *max_increase * 100) << " %:\n";
  for (const auto& f : bad)
    out << "  " << f.phase << " " << f.figure << ": " << value_text(f.a, f.unit) << " -> " << value_text(f.b, f.unit)
        << " (" << change_text(f) << ")\n";
}

nlohmann::json comparison_json(const Comparison& c, std::optional<double> max_increase) {
  nlohmann::json figures = nlohmann::json::array(), functions = nlohmann::json::array();
  for (const auto& f : c.figures) {
    nlohmann::json j = {{"phase", f.phase}, {"figure", f.figure}, {"unit", f.unit}, {"a", f.a}, {"b", f.b}};
    // Left out when A is 0, where a relative change has no meaning.
    if (f.a != 0) j["change"] = f.change();
    figures.push_back(j);
  }
  for (const auto& f : c.functions)
    functions.push_back({{"phase", f.phase}, {"function", f.function}, {"a_coulombs", f.a}, {"b_coulombs", f.b}});
  nlohmann::json out = {{"a", c.a}, {"b", c.b}, {"on", c.what}, {"figures", figures}, {"functions", functions}};
  // The limit is written as a fraction, 0.02 for 2 %. "worse" is present whenever a limit was
  // given, empty if B keeps within it, so a reader can tell a pass from a run without a limit.
  if (max_increase) {
    nlohmann::json bad = nlohmann::json::array();
    for (const auto& f : worse(c, *max_increase)) bad.push_back({{"phase", f.phase}, {"figure", f.figure}});
    out["max_increase"] = *max_increase;
    out["worse"] = bad;
  }
  if (!c.fault.empty()) out["fault"] = c.fault;
  return out;
}

}  // namespace bench
