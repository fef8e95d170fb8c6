/*
 * Draws the supply current of a run as a standalone SVG picture, with time across and the
 * logarithm of the current upwards. Current steps are first reduced to one column per pixel, each
 * with its lowest, highest and average level, so the size of the curves depends on the picture and
 * not on the length of the run. plot_layout checks the options and fixes the scales that the other
 * steps share. One current_plot_svg takes raw steps, reduces them and calls the other, which takes
 * finished columns and writes the picture. SVG paints in document order, so the order in which
 * text is appended decides what covers what.
 */
#include "trace/plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <vector>

#include "trace/current_csv.h"

namespace bench {

namespace {

// One decimal places coordinates to a tenth of a pixel and keeps the paths short.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string escape(std::string_view s) {
  std::string out;
  // Each input character is looked at once, so the & of an entity written here is not escaped
  // again. The apostrophe can stay as it is because the attributes are written in double quotes.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// "1 µA", "100 mA" for a power of ten.
std::string decade_label(int e) {
  static const char* const units[] = {"pA", "nA", "µA", "mA", "A"};
  // The group picks a unit per three decades and the rest becomes zeros: for e = -1, 11 / 3 gives
  // group 3 (mA) and an exponent of -1 - (-3) = 2, hence "100 mA". Below 1 pA the group stays at 0
  // and the exponent turns negative, as in "1e-1 pA" for e = -13.
  const int group = std::clamp((e + 12) >= 0 ? (e + 12) / 3 : -1, 0, 4);
  const int mantissa_exp = e - (group * 3 - 12);
  std::string m = "1";
  for (int i = 0; i < mantissa_exp; ++i) m += '0';
  if (mantissa_exp < 0) m = "1e" + std::to_string(mantissa_exp);
  return m + " " + units[group];
}

// Views only: the table's entries point at literals, but the fallback of look_of points into its
// argument.
struct ModeLook {
  std::string_view mode, name, fill;
};
constexpr ModeLook kModes[] = {
    {"sleep", "Sleep", "#fff4c2"},       {"stop0", "Stop 0", "#ffe0c2"},  {"stop1", "Stop 1", "#d6e9ff"},
    {"stop2", "Stop 2", "#c2dcf5"},      {"standby", "Standby", "#e6d9f2"}, {"shutdown", "Shutdown", "#ddd2ec"},
    {"off", "Off", "#e4e4e4"},
};
ModeLook look_of(const std::string& mode) {
  for (const auto& m : kModes)
    if (m.mode == mode) return m;
  // An unlisted mode is shown under its own name in plain grey. The result refers to the caller's
  // string, so that string must outlive it; a temporary would leave the views dangling.
  return {mode, mode, "#eeeeee"};
}

using Column = PlotColumn;

// The four series drawn, in the order of PlotColumns.
double pick(const Currents& c, int series) {
  // These numbers are also the `index` values of the series list in current_plot_svg; change both
  // together.
  switch (series) {
    case 0: return c.chip;
    case 1: return c.transceiver;
    case 2: return c.led;
    default: return c.total();
  }
}

std::vector<Column> columns_of(std::span<const CurrentStep> steps, const PlotLayout& l, int series) {
  const auto pick = [series](const Currents& c) { return bench::pick(c, series); };
  const std::size_t n = l.columns();
  const auto edge = [&](std::size_t c) { return l.column_start(c); };
  // Finds the first step after the window's start; the one before it gives the level already
  // flowing there. The steps must be sorted by time. With no earlier step the level counts as 0.
  auto it = std::upper_bound(steps.begin(), steps.end(), l.from, [](Picos v, const CurrentStep& s) { return v < s.t; });
  double level = it == steps.begin() ? 0 : pick(std::prev(it)->amps);
  std::vector<Column> out(n);
  for (std::size_t c = 0; c < n; ++c) {
    const Picos t0 = edge(c), t1 = edge(c + 1);
    // The level carries over from the previous column, so a column without steps is flat at that
    // level instead of empty.
    double lo = level, hi = level, charge = 0;
    Picos t = t0;
    for (; it != steps.end() && it->t < t1; ++it) {
      // Adds the old level for the time it lasted before switching to the new one. In a column of
      // 100 ps that starts at 1 mA and steps to 5 mA at 75 ps, the sum is 75 + 125 = 200, so the
      // average is 2 mA, with a range of 1 to 5 mA.
      charge += level * static_cast<double>(it->t - t);
      t = it->t;
      level = pick(it->amps);
      lo = std::min(lo, level);
      hi = std::max(hi, level);
    }
    charge += level * static_cast<double>(t1 - t);
    // In a window with fewer picoseconds than columns some columns have no length; they take the
    // current level rather than divide by zero.
    out[c] = {lo, hi, t1 > t0 ? charge / static_cast<double>(t1 - t0) : level};
  }
  return out;
}

// The averages as a step line, one level per column.
std::string average_path(const std::vector<Column>& cols, const PlotLayout& l) {
  const double width = (l.plot_right() - l.plot_left()) / static_cast<double>(cols.size());
  // `pen` holds the height as rounded text, so a change too small to alter the written coordinate
  // adds nothing to the path. Reads cols[0], so there must be at least one column.
  std::string pen = num(l.y_of(cols[0].average));
  std::string d = "M" + num(l.plot_left()) + " " + pen;
  for (std::size_t c = 1; c < cols.size(); ++c) {
    const std::string y = num(l.y_of(cols[c].average));
    if (y == pen) continue;
    d += "H" + num(l.plot_left() + width * static_cast<double>(c)) + "V" + y;
    pen = y;
  }
  return d + "H" + num(l.plot_right());
}

// Where the level moved within a column, a light stroke from its lowest to its highest.
std::string envelope_path(const std::vector<Column>& cols, const PlotLayout& l) {
  const double width = (l.plot_right() - l.plot_left()) / static_cast<double>(cols.size());
  std::string d;
  for (std::size_t c = 0; c < cols.size(); ++c) {
    // SVG heights grow downwards, so the highest current has the smaller y. Strokes shorter than a
    // pixel are left out, and the result is empty when no column needs one.
    const double top = l.y_of(cols[c].hi), bottom = l.y_of(cols[c].lo);
    if (bottom - top < 1) continue;
    d += "M" + num(l.plot_left() + width * (static_cast<double>(c) + 0.5)) + " " + num(top) + "V" + num(bottom);
  }
  return d;
}

// Time ticks at 1, 2 or 5 times a power of ten picoseconds, about eight across.
struct Ticks {
  Picos first, step;
  int decimals;  // of the labels in seconds
};
Ticks time_ticks(Picos from, Picos to) {
  // An eighth of the window, rounded up to the next 1, 2 or 5 times a power of ten. For 10 s that
  // is 1.25 s, so mag is 1 s, k is 12 and the step becomes 2 s with 12 - 12 = 0 decimals.
  const Picos raw = std::max<Picos>(1, (to - from) / 8);
  Picos mag = 1;
  int k = 0;
  while (mag * 10 <= raw) mag *= 10, ++k;
  Picos step = mag;
  for (Picos m : {1, 2, 5, 10})
    if (m * mag >= raw) {
      step = m * mag;
      break;
    }
  // A step of 10 times mag is itself the next power of ten, so its labels need one decimal fewer.
  if (step == 10 * mag) ++k;
  // Rounds up to a multiple of the step, so that ticks fall on round times: from 3 s with a step
  // of 2 s the first is at 4 s.
  Picos first = from / step * step;
  if (first < from) first += step;
  return {first, step, std::max(0, 12 - k)};
}

std::string tick_label(Picos t, int decimals) {
  std::string s = seconds_text(t);
  const auto dot = s.find('.');
  const std::size_t have = dot == std::string::npos ? 0 : s.size() - dot - 1;
  if (decimals == 0) return s;
  if (dot == std::string::npos) s += '.';
  // Pads with zeros so that all labels on the axis show equally many decimals: "0.5" with two
  // decimals becomes "0.50". The min keeps the unsigned subtraction from wrapping when the text
  // already has more.
  return s + std::string(static_cast<std::size_t>(decimals) - std::min<std::size_t>(have, decimals), '0');
}

}  // namespace

std::size_t PlotLayout::columns() const {
  // One column per pixel of the plot's width, and at least one.
  return static_cast<std::size_t>(std::max(1.0, std::round(plot_right() - plot_left())));
}

Picos PlotLayout::column_start(std::size_t c) const {
  // The product needs 128 bits: three hours in picoseconds times 1000 columns is about 1.1e19,
  // beyond a signed 64-bit integer. Multiplying before dividing makes column_start(columns())
  // exactly `to`, and each column ends where the next begins.
  return from + static_cast<Picos>(static_cast<__int128>(to - from) * static_cast<__int128>(c) /
                                   static_cast<__int128>(columns()));
}

double PlotLayout::x_of(Picos t) const {
  // Times outside the window land on its edge, which lets callers pass intervals that stick out.
  const double f = static_cast<double>(std::clamp(t, from, to) - from) / static_cast<double>(to - from);
  return plot_left() + f * (plot_right() - plot_left());
}

double PlotLayout::y_of(double amps) const {
  const double lo = min_decade, hi = max_decade;
  // A logarithmic axis has no place for zero, so zero and negative currents sit on the bottom
  // line. With decades from -9 to -1, 10 µA has e = -5 and lies halfway: (-1 + 5) / 8 = 0.5.
  const double e = amps > 0 ? std::clamp(std::log10(amps), lo, hi) : lo;
  return plot_top() + (hi - e) / (hi - lo) * (plot_bottom() - plot_top());
}

PlotLayout plot_layout(const PlotOptions& opt) {
  // The scales divide by the window's length, so an open end must be replaced by a real time
  // before plotting.
  if (opt.to == kNever || opt.to <= opt.from) throw std::invalid_argument("plot: the time window is empty or unbounded");
  // Written as negated comparisons so that NaN is refused too.
  if (!(opt.min_amps > 0) || !(opt.max_amps > opt.min_amps) || !std::isfinite(opt.max_amps))
    throw std::invalid_argument("plot: the current axis needs 0 < min < max");
  PlotLayout l;
  l.width = opt.width;
  l.height = opt.height;
  if (l.plot_right() - l.plot_left() < 100 || l.plot_bottom() - l.plot_top() < 100)
    throw std::invalid_argument("plot: picture too small");
  // Whole decades; the small tolerance keeps 1e-8 from flooring to -9 after rounding.
  l.min_decade = static_cast<int>(std::floor(std::log10(opt.min_amps) + 1e-9));
  // The same tolerance the other way keeps an exact decade from being rounded up to the next. A
  // range of 0.3 µA to 50 mA gives decades -7 to -1, that is 100 nA to 100 mA.
  l.max_decade = static_cast<int>(std::ceil(std::log10(opt.max_amps) - 1e-9));
  l.from = opt.from;
  l.to = opt.to;
  return l;
}

std::string current_plot_svg(const PlotColumns& columns, Sureness weakest_drawn, std::span<const Interval> low_power,
                             const PlotOptions& opt, std::span<const PlotMarker> markers) {
  const PlotLayout l = plot_layout(opt);
  const double L = l.plot_left(), R = l.plot_right(), T = l.plot_top(), B = l.plot_bottom();
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(l.width) + "\" height=\"" + num(l.height) +
       "\" viewBox=\"0 0 " + num(l.width) + " " + num(l.height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<clipPath id=\"plot-area\"><rect x=\"" + num(L) + "\" y=\"" + num(T) + "\" width=\"" + num(R - L) +
       "\" height=\"" + num(B - T) + "\"/></clipPath>\n";

  // Title, and the labels of the figures behind what is drawn.
  s += "<text class=\"title\" x=\"" + num(l.width / 2) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">" +
       escape(opt.title) + "</text>\n";
  s += "<text class=\"subtitle\" x=\"" + num(l.width / 2) + "\" y=\"44\" text-anchor=\"middle\" fill=\"#555\">" +
       "supply 3.0 V; figures: " + std::string(to_string(weakest_drawn)) + "</text>\n";

  // Low-power intervals, shaded under everything else; their names go over the grid.
  std::string mode_labels;
  std::set<std::string> shown_modes;
  for (const Interval& iv : low_power) {
    // A stay still open at the end has end kNever, which the min cuts to the window's edge. The
    // hover text below keeps the uncut times.
    const Picos a = std::max(iv.start, l.from), b = std::min(iv.end, l.to);
    if (b <= a) continue;
    const ModeLook m = look_of(iv.mode);
    shown_modes.insert(iv.mode);
    // The label is chosen by width at 8 px a character: "Stop 2" needs 48 px to lie across, from
    // 12 px it stands upright, and a narrower band has only its hover text.
    const double x0 = l.x_of(a), x1 = l.x_of(b);
    s += "<rect class=\"mode\" x=\"" + num(x0) + "\" y=\"" + num(T) + "\" width=\"" + num(x1 - x0) + "\" height=\"" +
         num(B - T) + "\" fill=\"" + std::string(m.fill) + "\"><title>" + escape(m.name) + " " +
         seconds_text(iv.start) + " s to " + (iv.end == kNever ? std::string("end") : seconds_text(iv.end) + " s") +
         "</title></rect>\n";
    // Across the band when it is wide enough, else upright along it.
    if (x1 - x0 >= 8.0 * static_cast<double>(m.name.size()))
      mode_labels += "<text class=\"mode-label\" x=\"" + num((x0 + x1) / 2) + "\" y=\"" + num(T + 14) +
           "\" text-anchor=\"middle\" fill=\"#446\">" + escape(m.name) + "</text>\n";
    else if (x1 - x0 >= 12)
      mode_labels += "<text class=\"mode-label\" x=\"" + num((x0 + x1) / 2 + 4) + "\" y=\"" + num(T + 6) +
           "\" text-anchor=\"end\" fill=\"#446\" transform=\"rotate(-90 " + num((x0 + x1) / 2 + 4) + " " +
           num(T + 6) + ")\">" + escape(m.name) + "</text>\n";
  }

  // Current axis: a line and a label per decade, light lines at 2 to 9.
  for (int e = l.min_decade; e <= l.max_decade; ++e) {
    const double y = l.y_of(std::pow(10.0, e));
    s += "<line class=\"decade\" x1=\"" + num(L) + "\" x2=\"" + num(R) + "\" y1=\"" + num(y) + "\" y2=\"" + num(y) +
         "\" stroke=\"#bbb\"/>\n";
    s += "<text class=\"ylabel\" x=\"" + num(L - 6) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" +
         decade_label(e) + "</text>\n";
    // The top decade ends the axis, so no light lines follow it.
    if (e == l.max_decade) break;
    for (int m = 2; m <= 9; ++m) {
      const double ym = l.y_of(m * std::pow(10.0, e));
      s += "<line x1=\"" + num(L) + "\" x2=\"" + num(R) + "\" y1=\"" + num(ym) + "\" y2=\"" + num(ym) +
           "\" stroke=\"#eee\"/>\n";
    }
  }
  // Appended only now, or the grid lines would run over the names.
  s += mode_labels;

  // Resets, power cuts and the experiments they start: a dashed line and its label.
  double last_label_x = -1e9;
  int row = 0;
  for (const PlotMarker& mk : markers) {
    // Unlike the columns, this keeps a marker exactly at the window's end.
    if (mk.t < l.from || mk.t > l.to) continue;
    const double x = l.x_of(mk.t);
    s += "<line class=\"marker\" x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(T) + "\" y2=\"" +
         num(B) + "\" stroke=\"#7a4\" stroke-dasharray=\"4 3\"><title>" + escape(mk.label) + " at " +
         seconds_text(mk.t) + " s</title></line>\n";
    row = x - last_label_x < 60 ? row + 1 : 0;  // close labels go on rows below each other
    // Four rows at most. A crowded marker keeps its line and hover text but loses its label;
    // last_label_x stays put, so labels return to row 0 once a marker is 60 px past the last one
    // written.
    if (row > 3) continue;
    last_label_x = x;
    s += "<text class=\"marker-label\" x=\"" + num(x + 3) + "\" y=\"" + num(T + 28 + 12 * row) +
         "\" font-size=\"10\" fill=\"#360\">" + escape(mk.label) + "</text>\n";
  }
  s += "<text x=\"16\" y=\"" + num((T + B) / 2) + "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " +
       num((T + B) / 2) + ")\">supply current</text>\n";

  // Time axis.
  const Ticks ticks = time_ticks(l.from, l.to);
  for (Picos t = ticks.first; t <= l.to; t += ticks.step) {
    const double x = l.x_of(t);
    s += "<line class=\"tick\" x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(T) + "\" y2=\"" + num(B + 4) +
         "\" stroke=\"#ddd\"/>\n";
    s += "<text class=\"xlabel\" x=\"" + num(x) + "\" y=\"" + num(B + 18) + "\" text-anchor=\"middle\">" +
         tick_label(t, ticks.decimals) + "</text>\n";
    if (l.to - t < ticks.step) break;  // no overflow near the end of time
  }
  s += "<text x=\"" + num((L + R) / 2) + "\" y=\"" + num(l.height - 12) + "\" text-anchor=\"middle\">time (s)</text>\n";
  s += "<rect x=\"" + num(L) + "\" y=\"" + num(T) + "\" width=\"" + num(R - L) + "\" height=\"" + num(B - T) +
       "\" fill=\"none\" stroke=\"#333\"/>\n";

  // The lines, the total on top.
  struct Series {
    const char* name;
    const char* colour;
    double width;
    int index;  // in `columns`
  };
  std::vector<Series> series;
  // Columns 0 to 2 are read only here, so a caller may leave them empty when components are off;
  // column 3 is always needed.
  if (opt.components) {
    series.push_back({"chip", "#1f77b4", 1.2, 0});
    series.push_back({"transceiver", "#d62728", 1.2, 1});
    series.push_back({"LED", "#2ca02c", 1.2, 2});
  }
  series.push_back({"total", "#000", 1.8, 3});
  double legend_y = T + 8;
  for (const Series& se : series) {
    const std::vector<Column>& cols = columns[static_cast<std::size_t>(se.index)];
    if (std::string_view(se.name) == "total")
      if (const std::string d = envelope_path(cols, l); !d.empty())
        s += "<path class=\"envelope\" clip-path=\"url(#plot-area)\" fill=\"none\" stroke=\"#c8c8c8\" "
             "stroke-width=\"1\" d=\"" + d + "\"/>\n";
    s += "<path class=\"" + std::string(se.name) + "\" clip-path=\"url(#plot-area)\" fill=\"none\" stroke=\"" +
         se.colour + "\" stroke-width=\"" + num(se.width) + "\" d=\"" + average_path(cols, l) + "\"/>\n";
    s += "<line x1=\"" + num(R + 12) + "\" x2=\"" + num(R + 36) + "\" y1=\"" + num(legend_y) + "\" y2=\"" +
         num(legend_y) + "\" stroke=\"" + se.colour + "\" stroke-width=\"" + num(se.width + 0.6) + "\"/>\n";
    s += "<text class=\"legend\" x=\"" + num(R + 42) + "\" y=\"" + num(legend_y + 4) + "\">" + se.name + "</text>\n";
    legend_y += 18;
  }
  // Measurement windows: a bracket over the window at its average, and the figure.
  for (const PlotOptions::Window& w : opt.windows) {
    // Windows that only touch the edge of the picture are skipped; those partly inside are cut by
    // x_of. The bracket's height uses the average handed in, not one worked out from the columns.
    if (w.to <= l.from || w.from >= l.to) continue;
    const double x0 = l.x_of(w.from), x1 = l.x_of(w.to), y = l.y_of(w.average_amps);
    s += "<path class=\"window\" fill=\"none\" stroke=\"#8a2be2\" stroke-width=\"2\" d=\"M" + num(x0) + " " +
         num(y - 6) + "V" + num(y) + "H" + num(x1) + "V" + num(y - 6) + "\"/>\n";
    // The white outline is painted before the letters, so the label stays readable over the
    // curves.
    s += "<text class=\"window-label\" x=\"" + num((x0 + x1) / 2) + "\" y=\"" + num(y + 14) +
         "\" text-anchor=\"middle\" font-size=\"11\" fill=\"#6a1bb2\" stroke=\"white\" stroke-width=\"3\" "
         "paint-order=\"stroke\">" + escape(w.label) + "</text>\n";
  }

  s += "<text class=\"legend\" x=\"" + num(R + 12) + "\" y=\"" + num(legend_y + 4) +
       "\" fill=\"#555\">line: average</text>\n";
  s += "<text class=\"legend\" x=\"" + num(R + 12) + "\" y=\"" + num(legend_y + 20) +
       "\" fill=\"#555\">grey: range</text>\n";
  legend_y += 44;
  // The shaded states that appear, one swatch each.
  for (const ModeLook& m : kModes) {
    if (!shown_modes.count(std::string(m.mode))) continue;
    s += "<rect class=\"mode-key\" x=\"" + num(R + 12) + "\" y=\"" + num(legend_y - 6) +
         "\" width=\"24\" height=\"12\" fill=\"" + std::string(m.fill) + "\" stroke=\"#999\"/>\n";
    s += "<text class=\"legend\" x=\"" + num(R + 42) + "\" y=\"" + num(legend_y + 4) + "\">" + escape(m.name) +
         "</text>\n";
    legend_y += 18;
  }
  s += "</svg>\n";
  return s;
}

std::string current_plot_svg(std::span<const CurrentStep> steps, std::span<const Interval> low_power,
                             const PlotOptions& opt, std::span<const PlotMarker> markers) {
  const PlotLayout l = plot_layout(opt);
  Sureness weakest_drawn = Sureness::confirmed;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A step holds until the next one, and the last without end. So a step taken before the window
    // still counts when it reaches into it: with a window from 1 s, a step at 0.5 s followed by
    // one at 1.2 s does, but not if the next came at 1 s.
    const Picos end = i + 1 < steps.size() ? steps[i + 1].t : kNever;
    if (steps[i].t < l.to && end > l.from) weakest_drawn = weakest(weakest_drawn, steps[i].sureness);
  }
  PlotColumns columns;
  // Fills only the series the drawing will read; the total is always among them.
  for (int series = 0; series < 4; ++series)
    if (opt.components || series == 3) columns[static_cast<std::size_t>(series)] = columns_of(steps, l, series);
  return current_plot_svg(columns, weakest_drawn, low_power, opt, markers);
}

}  // namespace bench
