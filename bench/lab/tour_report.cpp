/*
 * Turns a recorded run into one row of measurements per tour step, then prints the rows as a table
 * or exports them as JSON. Each step is split at its press: LED pulses on PB13 set the waiting
 * window before it, and low-power intervals or later pulses set the acting window after it.
 * Currents are averaged over those windows, and the finished row is compared with the lab's plan.
 * The printing and JSON functions work from rows or the figure table alone and measure nothing.
 */
#include "lab/tour_report.h"

#include <algorithm>
#include <cstdio>

#include "board/lab_experiments.h"
#include "sim/format.h"
#include "trace/measure.h"

namespace bench {

namespace {

std::string opt(const std::optional<double>& v, const char* f, const char* none = "-") {
  return v ? fmt(f, *v) : none;
}

// The clock configuration in force at time t: the last clock event before it.
const Event* clock_at(const EventLog& log, Picos t) {
  // An event exactly at t counts as in force. Stopping at the first later event relies on the log
  // being in time order. The result is null when no clock event has come yet, and callers must
  // test for it.
  const Event* last = nullptr;
  for (const auto& e : log.events()) {
    if (e.t > t) break;
    if (e.kind() == EventKind::clock) last = &e;
  }
  return last;
}

// Frames on the air in a window: the attempts of one payload count once.
void count_frames(const EventLog& log, Picos from, Picos to, int& sent, int& acked) {
  const auto r = events_of(log, EventKind::radio, from, to);
  sent = acked = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    // A frame is new when the attempt number fails to rise or the payload changes. Attempts 1, 2,
    // 3, 1 with the same payload therefore make two frames sent. The comparison is with the
    // previous radio event in the window, so the first one there counts as new.
    const bool first = i == 0 || r[i].radio().attempt <= r[i - 1].radio().attempt ||
                       r[i].radio().payload != r[i - 1].radio().payload;
    if (first) ++sent;
    if (r[i].radio().acked) ++acked;
  }
}

// How a measured row differs from the lab's plan of its experiment: the clock it waits
// at, the state its press leads to, and for the calibration the MSI locked after it.
std::string off_plan(const TourRow& r) {
  // An experiment without a plan gives an empty text, the same as one that matches its plan.
  const LabExperiment* e = lab_experiment(r.experiment);
  if (!e) return {};
  std::string out;
  const auto add = [&out](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
  if (!clock_matches(e->clock, r.sysclk_hz, r.clock_source, r.vos_range, r.calibrated_waiting))
    add(fmt("waits at %.3f MHz", static_cast<double>(r.sysclk_hz) / 1e6) + " from the " + r.clock_source +
        " in range " + std::to_string(r.vos_range) + (r.calibrated_waiting ? ", MSI calibrated" : ", MSI not calibrated") +
        ", where the plan is " + describe(e->clock));
  // Calibration is expected to enter no low-power state, so it is compared with "none", the value
  // measure_tour leaves when it finds none.
  const std::string want = e->action == LabAction::calibration ? "none" : mode_name(action_mode(e->action));
  if (r.low_power != want)
    add("the press leads to " + (r.low_power == "none" ? std::string("no low-power state") : r.low_power) +
        ", where the plan is " + action_name(e->action));
  if (e->action == LabAction::calibration && !r.calibrated_after) add("the MSI is not locked to the LSE after the press");
  return out;
}

}  // namespace

std::vector<TourRow> measure_tour(const EventLog& log, const CurrentIntegrator& current,
                                  const std::vector<TourStep>& steps) {
  std::vector<TourRow> rows;
  for (const TourStep& s : steps) {
    TourRow r;
    r.experiment = s.experiment;
    // The start-up is over once the first LED flash has come: measure waiting from there.
    const auto flashes = pulses(log, "PB13", s.start, s.press);
    // Without a clock event up to the press, the clock fields keep their zero and false defaults.
    if (const Event* c = clock_at(log, s.press)) {
      r.sysclk_hz = c->clock().sysclk_hz;
      r.clock_source = c->clock().source;
      r.vos_range = c->clock().vos_range;
      r.flash_ws = c->clock().flash_ws;
      r.calibrated_waiting = c->clock().msi_pll_mode;
    }
    // One picosecond before the end, because clock_at includes events at the time asked for and
    // one at s.end would otherwise be taken for this step's.
    if (const Event* c = clock_at(log, s.end - 1)) r.calibrated_after = c->clock().msi_pll_mode;
    // A pulse of length kNever has no usable duration, so the field stays empty.
    if (!flashes.empty() && flashes[0].length != kNever) r.led_flash_ms = seconds(flashes[0].length) * 1e3;
    if (flashes.size() >= 2) r.led_period_s = seconds(flashes[1].start - flashes[0].start);
    // Without a flash before the press there is no sign that start-up ended, and the waiting
    // window falls back to the whole stretch from the step's start.
    const Picos settled = flashes.empty() ? s.start : flashes[0].start;
    r.monitor_before_hz = frequency_hz(log, "PC10", settled, s.press);
    r.monitor_after_hz = frequency_hz(log, "PC10", s.press, s.end);

    // The state entered after the press: the first Stop or Shutdown if any, else Sleep.
    r.low_power = "none";
    Picos acting_end = s.end;
    // Sleep is noted but the search goes on, since a deeper state may follow: sleep, sleep, stop1
    // gives "stop1". Once a deeper state is found the loop ends, so later ones are ignored.
    for (const auto& iv : low_power_intervals(log, s.press, s.end)) {
      if (iv.mode == "off") break;  // the next experiment's reset
      if (iv.mode == "sleep") {
        if (r.low_power == "none") r.low_power = "sleep";
        continue;
      }
      r.low_power = iv.mode;
      // An interval still open, or running past the step, is cut at the step's end so that its
      // length stays within the experiment.
      const Picos end = iv.end == kNever ? s.end : std::min(iv.end, s.end);
      // Set for states other than Sleep only. Its presence decides below which acting window is
      // used.
      r.low_power_s = seconds(end - iv.start);
      acting_end = end;
      break;
    }
    count_frames(log, s.start, s.end, r.frames_sent, r.frames_acked);
    // Currents over whole LED periods (flash to flash), so that where the press falls
    // within a period does not weigh on them.
    const Picos wait_to = flashes.size() >= 2 ? flashes.back().start : s.press;
    r.waiting_ma = current.average(settled, wait_to).total() * 1e3;
    // Five flashes bound four periods, hence the division by one less than their number. With
    // fewer than two flashes there is no whole period and the energy stays empty.
    if (flashes.size() >= 2)
      r.period_energy_uj = current.energy_joules(settled, wait_to) * 1e6 / static_cast<double>(flashes.size() - 1);
    // The start is found back from the end: a state that lasted 4 s and ended at 10 s gives a
    // window from 6 s. In the other case the window provisionally runs from the press to the
    // step's end.
    Picos acting_start = r.low_power_s ? acting_end - static_cast<Picos>(*r.low_power_s * kSec) : s.press;
    if (!r.low_power_s) {  // the LED goes on flashing: whole periods after the press
      const auto after = pulses(log, "PB13", s.press, s.end);
      // With fewer than two flashes after the press, the window from press to end is kept.
      if (after.size() >= 2) {
        acting_start = after.front().start;
        acting_end = after.back().start;
      }
    }
    r.acting_ma = current.average(acting_start, acting_end).total() * 1e3;
    // Covers the whole step, start-up included, and so a wider span than the two averages.
    r.sureness = current.sureness(s.start, s.end);
    // Must come after the clock, calibration and low-power fields are filled, as it compares
    // those.
    r.off_plan = off_plan(r);
    rows.push_back(r);
  }
  return rows;
}

void print_tour_table(const std::vector<TourRow>& rows, std::ostream& out) {
  out << "exp  SYSCLK          range  WS  MSI cal  LED flash  period   monitor before -> after  "
         "low-power state     frames  waiting   acting    energy/2s\n";
  for (const auto& r : rows) {
    char line[512];
    const std::string clock = fmt("%.3f MHz ", static_cast<double>(r.sysclk_hz) / 1e6) + r.clock_source;
    // Reads "on" or "off" when the press changed nothing, otherwise "off->on" or "on->off".
    const std::string cal = std::string(r.calibrated_waiting ? "on" : "off") +
                            (r.calibrated_after != r.calibrated_waiting ? (r.calibrated_after ? "->on" : "->off") : "");
    const std::string monitor =
        opt(r.monitor_before_hz, "%.2f Hz") + " -> " + opt(r.monitor_after_hz, "%.2f Hz", "stopped");
    const std::string lp = r.low_power + (r.low_power_s ? fmt(" %.3f s", *r.low_power_s) : "");
    const std::string frames = std::to_string(r.frames_acked) + "/" + std::to_string(r.frames_sent);
    // The widths must stay in step with the heading above. They are minimums, so a longer text
    // pushes the later columns right instead of being cut. Acting currents under 0.01 mA get a
    // fourth decimal: 0.0012 mA would otherwise show as 0.001.
    std::snprintf(line, sizeof line, "%-4d %-15s %-6d %-3d %-8s %-10s %-8s %-24s %-19s %-7s %-9s %-9s %s\n",
                  r.experiment, clock.c_str(), r.vos_range, r.flash_ws, cal.c_str(),
                  opt(r.led_flash_ms, "%.1f ms").c_str(), opt(r.led_period_s, "%.3f s").c_str(), monitor.c_str(),
                  lp.c_str(), frames.c_str(), fmt("%.3f mA", r.waiting_ma).c_str(),
                  fmt(r.acting_ma < 0.01 ? "%.4f mA" : "%.3f mA", r.acting_ma).c_str(),
                  opt(r.period_energy_uj, "%.0f uJ").c_str());
    out << line;
  }
  out << "waiting:   average supply current over whole LED periods before the press (first flash to last)\n"
         "acting:    average over the low-power state entered after the press (Stop, Shutdown), or else over\n"
         "           whole LED periods after the press\n"
         "energy/2s: energy drawn at 3.0 V in one LED period (flash to flash, about 2 s) while waiting\n"
         "frames:    acknowledged/sent; currents and energy from the figures below, labelled with how sure each is\n";
  // Holds the heading back until a row differs from its plan, so a tour that matches prints no
  // such section.
  bool first = true;
  for (const auto& r : rows) {
    if (r.off_plan.empty()) continue;
    out << (first ? "\nNot as the lab plans the experiment:\n" : "") << "  experiment " << r.experiment << ": "
        << r.off_plan << "\n";
    first = false;
  }
}

void print_current_sources(std::ostream& out) {
  out << "Current figures (the power model's table):\n";
  for (const auto& f : power_figures()) {
    const bool per_mhz = f.id == Figure::run_per_mhz;
    const double v = f.value;
    // Figures are scaled to a readable unit: 0.0021 prints as 2.10 mA, 0.0000012 as 1.20 uA and
    // 0.0000004 as 400 nA. The per-MHz figure skips this choice and is shown in uA/MHz whatever
    // its size.
    std::string value = per_mhz ? fmt("%.0f uA/MHz", v * 1e6)
                        : v >= 1e-3 ? fmt("%.2f mA", v * 1e3)
                        : v >= 1e-6 ? fmt("%.2f uA", v * 1e6)
                                    : fmt("%.0f nA", v * 1e9);
    char line[256];
    // The precision passes the text's length explicitly, so printf does not depend on a
    // terminating zero after data().
    std::snprintf(line, sizeof line, "  %-55.*s %12s  %.*s\n", static_cast<int>(f.what.size()), f.what.data(),
                  value.c_str(), static_cast<int>(to_string(f.sureness).size()), to_string(f.sureness).data());
    out << line;
  }
}

nlohmann::json tour_rows_json(const std::vector<TourRow>& rows) {
  nlohmann::json out = nlohmann::json::array();
  // A missing measurement becomes null, not a left-out key, so every row has the same keys and a
  // reader can tell "not measured" from 0.
  const auto o = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  for (const auto& r : rows) {
    out.push_back({{"experiment", r.experiment},
                   {"sysclk_hz", r.sysclk_hz},
                   {"clock_source", r.clock_source},
                   {"vos_range", r.vos_range},
                   {"flash_ws", r.flash_ws},
                   {"msi_calibrated_waiting", r.calibrated_waiting},
                   {"msi_calibrated_after", r.calibrated_after},
                   {"led_flash_ms", o(r.led_flash_ms)},
                   {"led_period_s", o(r.led_period_s)},
                   {"clock_monitor_before_hz", o(r.monitor_before_hz)},
                   {"clock_monitor_after_hz", o(r.monitor_after_hz)},
                   {"low_power_state", r.low_power},
                   {"low_power_s", o(r.low_power_s)},
                   {"frames_sent", r.frames_sent},
                   {"frames_acked", r.frames_acked},
                   {"waiting_ma", r.waiting_ma},
                   {"acting_ma", r.acting_ma},
                   {"period_energy_uj", o(r.period_energy_uj)},
                   {"current_sureness", std::string(to_string(r.sureness))},
                   {"off_plan", r.off_plan.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.off_plan)}});
  }
  return out;
}

}  // namespace bench
