// Measurement windows over the supply current, as the software of a current profiler
// takes them: drag a window over the trace and read its average, minimum and maximum
// current (total and per part), its charge, its energy at the supply voltage and how the
// chip shared its time between its modes. Also the average current of each chip mode
// over a whole run, and the life a battery would give at a window's average.
//
// The meter is fed the current's steps and the chip's mode changes as they happen and
// keeps only its sums, so a run of any length costs the same.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "power/power_model.h"
#include "sim/time.h"

namespace bench {

constexpr std::size_t kChipModeCount = static_cast<std::size_t>(ChipPowerMode::lockup) + 1;
std::string_view to_string(ChipPowerMode m);  // "run", "sleep", "stop0", ...

// A window as written on the command line: "FROM..TO", times as elsewhere ("2s", "1.5s",
// "250ms"), TO may be "end" (the end of the run).
struct MeasureWindow {
  Picos from = 0;
  Picos to = kNever;  // kNever: the end of the run
  std::string text;   // as written, to name the window in the outputs
};
// Throws std::invalid_argument naming the text when it is not FROM..TO with FROM < TO.
MeasureWindow parse_measure_window(const std::string& text);

struct WindowMeasurement {
  std::string name;
  Picos from = 0, to = 0;
  Currents average, minimum, maximum;  // amps; minimum.total() is not the sum of the parts'
  double minimum_total = 0, maximum_total = 0;
  Currents charge;  // coulombs
  double energy_joules = 0;
  std::array<Picos, kChipModeCount> time_in_mode{};
  Sureness sureness = Sureness::confirmed;
};

struct ModeAverage {
  ChipPowerMode mode;
  Picos time;
  Currents average;  // over the time in that mode
};

struct MeasurementSummary {
  std::vector<WindowMeasurement> windows;
  std::vector<ModeAverage> modes;     // over the whole run, in the enum's order
  Picos run_length = 0;
  std::optional<double> battery_mah;  // the life of this battery at each window's average
};

class CurrentMeter {
 public:
  explicit CurrentMeter(std::vector<MeasureWindow> windows = {});

  // From `t` on the board draws `amps` / the chip is in `mode` (off before the first
  // change, no current before the first step). Times never go back: throws
  // std::invalid_argument for a time before the last change.
  void current(Picos t, const Currents& amps, Sureness sureness);
  void mode(Picos t, ChipPowerMode mode);

  // Closes the run at `end`: a window open to the end stops there, a window past the end
  // of a run that stopped early is cut at it. Throws std::invalid_argument for a window
  // that starts at or after the end.
  MeasurementSummary finish(Picos end, std::optional<double> battery_mah = std::nullopt);

 private:
  struct Sums {
    Picos time = 0;
    double charge[3] = {0, 0, 0};  // coulombs: chip, transceiver, LED
  };
  struct Window {
    MeasureWindow w;
    WindowMeasurement m;
    bool seen = false;  // a segment has fallen in it
  };
  void advance(Picos t);  // adds the segment [last_, t) at the present state

  std::vector<Window> windows_;
  std::array<Sums, kChipModeCount> modes_{};
  Picos last_ = 0;
  Currents amps_;
  Sureness sureness_ = Sureness::confirmed;
  ChipPowerMode mode_ = ChipPowerMode::off;
};

// Hours a battery of `capacity_mah` lasts at an average draw of `amps` (no derating).
double battery_life_hours(double capacity_mah, double amps);

}  // namespace bench
