/*
 * Turns a finished MeasurementSummary into a text table on a stream and into a JSON tree. Both
 * walk the windows first and then the per-mode averages, and both work out a battery's life only
 * when the summary carries a capacity. The text passes through formatters that pick a unit and
 * round, while the JSON keeps unrounded numbers in fixed units named by its keys. Nothing is
 * measured or kept between calls, so the two outputs can be made in either order.
 */
#include "power/measurement_report.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "sim/format.h"

namespace bench {

namespace {

// Four significant figures in the unit that keeps the number between 1 and 1000.
std::string scaled(double v, const char* const units[4], double base) {
  const double a = std::fabs(v);
  int i = 0;
  double scale = base;
  // 0.001127 A is below 1, so the scale drops once to 0.001 and the result is "1.127 mA". Three
  // drops at most keep the index inside `units`, so 0.5e-9 A stays in the last unit as "0.500 nA".
  while (i < 3 && a != 0 && a < scale) {
    scale /= 1000;
    ++i;
  }
  const double x = v / scale;
  const char* f = std::fabs(x) >= 100 ? "%.1f %s" : std::fabs(x) >= 10 ? "%.2f %s" : "%.3f %s";
  char buf[64];
  std::snprintf(buf, sizeof buf, f, x, units[i]);
  return buf;
}

// The total is passed in because the parts may reach their extremes at different moments: for a
// minimum or maximum, adding the parts would give a current the board may never have drawn.
nlohmann::json currents_json(const Currents& c, double total) {
  return {{"total", total}, {"chip", c.chip}, {"transceiver", c.transceiver}, {"led", c.led}};
}

}  // namespace

std::string format_amps(double amps) {
  static const char* const units[4] = {"A", "mA", "uA", "nA"};
  return amps == 0 ? "0 A" : scaled(amps, units, 1.0);
}

std::string format_charge(double coulombs) {
  // One mAh is 1 mA for 3600 s, which is 3.6 C, so 7.2 C prints as "2.000 mAh".
  if (coulombs >= 3.6) return fmt("%.3f mAh", coulombs / 3.6);
  static const char* const units[4] = {"C", "mC", "uC", "nC"};
  return coulombs == 0 ? "0 C" : scaled(coulombs, units, 1.0);
}

std::string format_energy(double joules) {
  static const char* const units[4] = {"J", "mJ", "uJ", "nJ"};
  return joules == 0 ? "0 J" : scaled(joules, units, 1.0);
}

std::string format_hours(double hours) {
  // Must come first: infinity fails both comparisons below and would be printed as a number of
  // years.
  if (std::isinf(hours)) return "unlimited (no current drawn)";
  if (hours < 48) return fmt("%.1f hours", hours);
  if (hours < 2 * 365 * 24) return fmt("%.1f days", hours / 24);
  return fmt("%.1f years", hours / (365.25 * 24));
}

void print_measurements(const MeasurementSummary& s, std::ostream& out) {
  char line[256];
  for (const auto& w : s.windows) {
    std::snprintf(line, sizeof line, "Window %s: %.6f s to %.6f s (%.6f s), at %.1f V, figures: %s\n",
                  w.name.c_str(), seconds(w.from), seconds(w.to), seconds(w.to - w.from), kSupplyVolts,
                  std::string(to_string(w.sureness)).c_str());
    out << line;
    std::snprintf(line, sizeof line, "  %-12s %12s %12s %12s %14s\n", "", "average", "minimum", "maximum", "charge");
    out << line;
    // The strings made by the format calls live until snprintf returns, so their c_str() pointers
    // stay valid for exactly as long as they are needed.
    const auto row = [&](const char* part, double avg, double lo, double hi, double q) {
      std::snprintf(line, sizeof line, "  %-12s %12s %12s %12s %14s\n", part, format_amps(avg).c_str(),
                    format_amps(lo).c_str(), format_amps(hi).c_str(), format_charge(q).c_str());
      out << line;
    };
    row("total", w.average.total(), w.minimum_total, w.maximum_total, w.charge.total());
    row("chip", w.average.chip, w.minimum.chip, w.maximum.chip, w.charge.chip);
    row("transceiver", w.average.transceiver, w.minimum.transceiver, w.maximum.transceiver, w.charge.transceiver);
    row("LED", w.average.led, w.minimum.led, w.maximum.led, w.charge.led);
    out << "  energy " << format_energy(w.energy_joules) << "\n  chip modes:";
    const double span = static_cast<double>(w.to - w.from);
    for (std::size_t i = 0; i < kChipModeCount; ++i) {
      // Modes the window never saw are left out, so "<0.01 %" below means a mode that did occur:
      // 50 us in a 1 s window is 0.005 %.
      if (w.time_in_mode[i] == 0) continue;
      const double share = 100.0 * static_cast<double>(w.time_in_mode[i]) / span;
      out << " " << to_string(static_cast<ChipPowerMode>(i)) << (share < 0.01 ? " <0.01 %" : fmt(" %.2f %%", share));
    }
    out << "\n";
    if (s.battery_mah)
      out << "  a " << fmt("%g", *s.battery_mah) << " mAh battery lasts "
          << format_hours(battery_life_hours(*s.battery_mah, w.average.total())) << " at this average\n";
  }
  std::snprintf(line, sizeof line, "Average current per chip mode over the whole run (%.3f s):\n", seconds(s.run_length));
  out << line;
  for (const auto& m : s.modes) {
    std::snprintf(line, sizeof line, "  %-9s %12.6f s %12s  (chip %s)\n", std::string(to_string(m.mode)).c_str(),
                  seconds(m.time), format_amps(m.average.total()).c_str(), format_amps(m.average.chip).c_str());
    out << line;
  }
}

nlohmann::json measurements_json(const MeasurementSummary& s) {
  nlohmann::json windows = nlohmann::json::array();
  for (const auto& w : s.windows) {
    nlohmann::json share = nlohmann::json::object();
    // The JSON share is a fraction from 0 to 1, where the printed table shows a percentage.
    const double span = static_cast<double>(w.to - w.from);
    for (std::size_t i = 0; i < kChipModeCount; ++i)
      if (w.time_in_mode[i] > 0)
        share[std::string(to_string(static_cast<ChipPowerMode>(i)))] = static_cast<double>(w.time_in_mode[i]) / span;
    nlohmann::json j = {{"window", w.name},
                        {"from_s", seconds(w.from)},
                        {"to_s", seconds(w.to)},
                        {"average_a", currents_json(w.average, w.average.total())},
                        {"minimum_a", currents_json(w.minimum, w.minimum_total)},
                        {"maximum_a", currents_json(w.maximum, w.maximum_total)},
                        {"charge_c", currents_json(w.charge, w.charge.total())},
                        {"energy_j", w.energy_joules},
                        {"supply_v", kSupplyVolts},
                        {"mode_share", share},
                        {"sureness", std::string(to_string(w.sureness))}};
    if (s.battery_mah) {
      const double h = battery_life_hours(*s.battery_mah, w.average.total());
      j["battery_mah"] = *s.battery_mah;
      // JSON has no number for infinity, so the life when no current is drawn is written as null,
      // with the capacity still beside it.
      j["battery_life_h"] = std::isinf(h) ? nlohmann::json(nullptr) : nlohmann::json(h);
    }
    windows.push_back(j);
  }
  nlohmann::json modes = nlohmann::json::array();
  for (const auto& m : s.modes)
    modes.push_back({{"mode", std::string(to_string(m.mode))},
                     {"time_s", seconds(m.time)},
                     {"average_a", currents_json(m.average, m.average.total())}});
  return {{"windows", windows}, {"modes", modes}, {"run_s", seconds(s.run_length)}};
}

}  // namespace bench
