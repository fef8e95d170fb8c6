/*
 * Sums charge and time as the supply current changes, by chip mode and for each measurement
 * window. CurrentMeter holds the present currents, sureness and mode; current() and mode() first
 * call advance(), which books the time since the last change under the old values, and then store
 * the new ones. Times must not go backwards. finish() advances to the end of the run and turns the
 * sums into averages.
 */
#include "power/measurement.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "sim/duration.h"

namespace bench {

std::string_view to_string(ChipPowerMode m) {
  switch (m) {
    case ChipPowerMode::run: return "run";
    case ChipPowerMode::sleep: return "sleep";
    case ChipPowerMode::stop0: return "stop0";
    case ChipPowerMode::stop1: return "stop1";
    case ChipPowerMode::stop2: return "stop2";
    case ChipPowerMode::standby: return "standby";
    case ChipPowerMode::shutdown: return "shutdown";
    case ChipPowerMode::off: return "off";
    case ChipPowerMode::lockup: return "lockup";
  }
  return "?";
}

// ---- windows ----

MeasureWindow parse_measure_window(const std::string& text) {
  const auto dots = text.find("..");
  if (dots == std::string::npos)
    throw std::invalid_argument("bad measurement window '" + text + "': expected FROM..TO, such as 2s..7s or 5s..end");
  MeasureWindow w;
  w.text = text;
  const std::string to = text.substr(dots + 2);
  try {
    w.from = parse_duration(text.substr(0, dots));
    // An open end becomes kNever, which finish() cuts to the length of the run.
    w.to = to == "end" ? kNever : parse_duration(to);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("bad measurement window '" + text + "': " + e.what());
  }
  // Equal bounds are refused too, as finish() divides by the window's length.
  if (w.to <= w.from) throw std::invalid_argument("measurement window '" + text + "' ends before it starts");
  return w;
}

// ---- the meter ----

CurrentMeter::CurrentMeter(std::vector<MeasureWindow> windows) {
  for (auto& w : windows) {
    Window x;
    // The name is copied before the move below takes `w` apart.
    x.m.name = w.text;
    x.w = std::move(w);
    windows_.push_back(std::move(x));
  }
}

void CurrentMeter::current(Picos t, const Currents& amps, Sureness sureness) {
  advance(t);
  amps_ = amps;
  sureness_ = sureness;
}

void CurrentMeter::mode(Picos t, ChipPowerMode mode) {
  advance(t);
  mode_ = mode;
}

void CurrentMeter::advance(Picos t) {
  if (t < last_)
    throw std::invalid_argument("current meter: a change at " + std::to_string(t) + " ps comes before the last one at " +
                                std::to_string(last_) + " ps");
  // Of several changes at one instant only the last counts; the values in between reach no minimum
  // or maximum.
  if (t == last_) return;
  const auto add = [this](Picos dt, Picos& time, double charge[3]) {
    const double s = static_cast<double>(dt) / static_cast<double>(kSec);
    time += dt;
    charge[0] += amps_.chip * s;
    charge[1] += amps_.transceiver * s;
    charge[2] += amps_.led * s;
  };
  const auto mi = static_cast<std::size_t>(mode_);
  add(t - last_, modes_[mi].time, modes_[mi].charge);
  for (auto& x : windows_) {
    // The part of the segment inside the window: for 2s..7s, a segment from 5 s to 9 s adds 2 s.
    const Picos a = std::max(last_, x.w.from), b = std::min(t, x.w.to);
    if (b <= a) continue;
    WindowMeasurement& m = x.m;
    Picos in_mode = 0;
    double q[3] = {m.charge.chip, m.charge.transceiver, m.charge.led};
    add(b - a, in_mode, q);
    m.charge = {q[0], q[1], q[2]};
    m.time_in_mode[mi] += in_mode;
    if (!x.seen) {
      // The first overlap sets the extremes outright, so the initial values do not take part in
      // them.
      m.minimum = m.maximum = amps_;
      m.minimum_total = m.maximum_total = amps_.total();
      m.sureness = sureness_;
      x.seen = true;
    } else {
      m.minimum = {std::min(m.minimum.chip, amps_.chip), std::min(m.minimum.transceiver, amps_.transceiver),
                   std::min(m.minimum.led, amps_.led)};
      m.maximum = {std::max(m.maximum.chip, amps_.chip), std::max(m.maximum.transceiver, amps_.transceiver),
                   std::max(m.maximum.led, amps_.led)};
      // Kept apart from the parts' extremes, which may fall at different times: chip 1 with
      // transceiver 5, then 5 with 1, has a largest total of 6, not 10.
      m.minimum_total = std::min(m.minimum_total, amps_.total());
      m.maximum_total = std::max(m.maximum_total, amps_.total());
      m.sureness = weakest(m.sureness, sureness_);
    }
  }
  last_ = t;
}

MeasurementSummary CurrentMeter::finish(Picos end, std::optional<double> battery_mah) {
  // All windows are checked before advance(), so a refused one leaves the sums unchanged.
  for (const auto& x : windows_)
    if (x.w.from >= end)
      throw std::invalid_argument("measurement window '" + x.w.text + "' starts at or after the end of the run (" +
                                  std::to_string(static_cast<double>(end) / static_cast<double>(kSec)) + " s)");
  advance(end);
  MeasurementSummary s;
  s.run_length = end;
  s.battery_mah = battery_mah;
  // Works on copies, leaving the meter's own windows as they are.
  for (auto x : windows_) {
    WindowMeasurement& m = x.m;
    m.from = x.w.from;
    m.to = std::min(x.w.to, end);
    const double span = static_cast<double>(m.to - m.from) / static_cast<double>(kSec);
    m.average = {m.charge.chip / span, m.charge.transceiver / span, m.charge.led / span};
    m.energy_joules = m.charge.total() * kSupplyVolts;
    s.windows.push_back(m);
  }
  for (std::size_t i = 0; i < kChipModeCount; ++i) {
    const Sums& m = modes_[i];
    // A mode that was never entered is left out, which also avoids dividing by zero.
    if (m.time == 0) continue;
    const double span = static_cast<double>(m.time) / static_cast<double>(kSec);
    s.modes.push_back({static_cast<ChipPowerMode>(i), m.time,
                       {m.charge[0] / span, m.charge[1] / span, m.charge[2] / span}});
  }
  return s;
}

double battery_life_hours(double capacity_mah, double amps) {
  if (capacity_mah <= 0) throw std::invalid_argument("battery capacity must be above 0 mAh");
  // Without any draw the battery lasts for ever by this reckoning.
  if (amps <= 0) return std::numeric_limits<double>::infinity();
  // mAh become Ah first: 220 mAh at 0.0001 A gives 0.22 / 0.0001 = 2200 hours.
  return capacity_mah * 1e-3 / amps;
}

}  // namespace bench
