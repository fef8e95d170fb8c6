// The supply current over time as an SVG picture: a logarithmic current axis in decades
// (10 nA to 100 mA by default), the total and optionally the chip, transceiver and LED
// currents as step lines, the low-power intervals shaded and named, a time axis in
// seconds, a title, and the weakest label of the figures drawn.
#pragma once
#include <span>
#include <string>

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
  double x_of(Picos t) const;       // clamped to the plot area
  double y_of(double amps) const;   // log scale; zero and tiny currents sit on the bottom edge
};

// Throws std::invalid_argument for an empty or unbounded window, or bad axis ends.
PlotLayout plot_layout(const PlotOptions& opt);

std::string current_plot_svg(std::span<const CurrentStep> steps, std::span<const Interval> low_power,
                             const PlotOptions& opt);

}  // namespace bench
