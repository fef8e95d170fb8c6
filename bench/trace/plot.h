// The supply current over time as an SVG picture: a logarithmic current axis in decades
// (10 nA to 100 mA by default), the total and optionally the chip, transceiver and LED
// currents as lines of their average over each pixel column (with the total's range in
// each column in grey), the low-power intervals shaded, named and keyed in the legend,
// resets and power cuts marked, a time axis in seconds, a title, and the weakest label
// of the figures drawn.
#pragma once
#include <array>
#include <span>
#include <string>
#include <vector>

#include "power/power_model.h"
#include "sim/time.h"
#include "trace/measure.h"

namespace bench {

struct PlotOptions {
  std::string title = "Supply current";
  Picos from = 0;        // the window shown; the run's whole length or a part of it
  Picos to = kSec;
  bool components = true;  // chip, transceiver and LED lines besides the total
  double min_amps = 10e-9;  // axis ends, widened to whole decades
  double max_amps = 100e-3;
  double width = 1000, height = 520;  // pixels
  // Measurement windows, drawn as a bracket at their average total current.
  struct Window {
    Picos from, to;
    double average_amps;
    std::string label;  // "2s..5s: 0.970 mA"
  };
  std::vector<Window> windows;
};

// Where things land in the picture; the drawing and its tests share it.
struct PlotLayout {
  double left = 80, right = 130, top = 64, bottom = 56;  // margins around the plot area
  double width, height;
  int min_decade, max_decade;  // log10 of the current axis ends
  Picos from, to;

  double plot_left() const { return left; }
  double plot_right() const { return width - right; }
  double plot_top() const { return top; }
  double plot_bottom() const { return height - bottom; }
  std::size_t columns() const;               // pixel columns across the plot area
  Picos column_start(std::size_t c) const;    // the time at the left edge of column c
  double x_of(Picos t) const;       // clamped to the plot area
  double y_of(double amps) const;   // log scale; zero and tiny currents sit on the bottom edge
};

// Throws std::invalid_argument for an empty or unbounded window, or bad axis ends.
PlotLayout plot_layout(const PlotOptions& opt);

// A moment marked on the time axis: a reset, a power cut, the experiment a start chose.
struct PlotMarker {
  Picos t;
  std::string label;
};

std::string current_plot_svg(std::span<const CurrentStep> steps, std::span<const Interval> low_power,
                             const PlotOptions& opt, std::span<const PlotMarker> markers = {});

// One pixel column of a series: the lowest and highest level within it and the
// time-weighted average, which is what the line shows (a current alternating faster than
// a pixel, such as Sleep between ticks, reads as its average, not as a solid block).
struct PlotColumn {
  double lo, hi, average;
};
// The layout's columns of the chip, the transceiver, the LED and the total (the first three
// only with `components`).
using PlotColumns = std::array<std::vector<PlotColumn>, 4>;

// The same picture from columns already reduced (trace/plot_history.h); `weakest` is the
// weakest label of the figures behind them.
std::string current_plot_svg(const PlotColumns& columns, Sureness weakest, std::span<const Interval> low_power,
                             const PlotOptions& opt, std::span<const PlotMarker> markers = {});

}  // namespace bench
