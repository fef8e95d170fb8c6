/*
 * Books supply-current events into a fixed row of time cells and reduces those to pixel columns on
 * request. An event first charges the level in force up to its time through advance(), which
 * widens the cells when the run outgrows them, and then replaces that level or the low-power mode.
 * svg() brings the cells up to the end of the run, cuts them at the pixel edges and hands columns
 * and mode bands to current_plot_svg().
 */
#include "trace/plot_history.h"

#include <algorithm>

namespace bench {

PlotHistory::PlotHistory() : cells_(kColumns), width_(kUs) {}

void PlotHistory::event(const Event& e) {
  if (e.kind() == EventKind::current) {
    advance(e.t);
    const Currents& c = e.current().amps;
    level_ = {c.chip, c.transceiver, c.led, c.total()};
    weakest_ = weakest(weakest_, e.current().sureness);
    // The charge up to now_ is already booked, so a current event that comes late takes effect at
    // now_ rather than at its own time.
    Cell& cell = cell_at(std::max(e.t, now_));
    if (!cell.touched) {
      cell.entry = level_;  // the level changes on the column's edge
    } else {
      if (cell.first < 0) cell.first = std::max(e.t, now_);
      cell.last = std::max(e.t, now_);
    }
    include(cell, level_);
  } else if (e.kind() == EventKind::mode || e.kind() == EventKind::reset) {
    advance(e.t);
    close_mode(e.t);
    if (e.kind() == EventKind::mode && e.mode().mode != ChipMode::Run)
      open_ = Interval{mode_name(e.mode().mode), e.t, kNever};
  }
}

void PlotHistory::include(Cell& c, const Levels& level) {
  for (std::size_t k = 0; k < 4; ++k) {
    c.lo[k] = c.touched ? std::min(c.lo[k], level[k]) : level[k];
    c.hi[k] = c.touched ? std::max(c.hi[k], level[k]) : level[k];
  }
  if (!c.touched) c.entry = level;
  c.exit = level;
  c.touched = true;
}

// A time from kColumns * width_ on has no cell, so the columns double first: at 1 us each, t =
// 4096 us already widens them to 2 us and lands in cell 2048. A time not after now_ adds nothing.
void PlotHistory::advance(Picos t) {
  if (t <= now_) return;
  while (t >= static_cast<Picos>(kColumns) * width_) widen();
  for (Picos a = now_; a < t;) {
    Cell& c = cell_at(a);
    const Picos b = std::min(t, (a / width_ + 1) * width_);
    for (std::size_t k = 0; k < 4; ++k) c.charge[k] += level_[k] * static_cast<double>(b - a);
    include(c, level_);
    a = b;
  }
  now_ = t;
}

// Neighbours merge, the columns double in width, and the bands of a mode that now fall
// within a column of each other merge too.
void PlotHistory::widen() {
  for (std::size_t i = 0; i < kColumns / 2; ++i) {
    // These are copies because cells_[0] is both source and target when i is 0. Later targets lie
    // below their sources, so merging in place overwrites nothing still to be read.
    const Cell a = cells_[2 * i], b = cells_[2 * i + 1];
    Cell& m = cells_[i];
    m = a.touched ? a : b;
    if (a.touched && b.touched) {
      // A level set right on b's edge is a change of the merged column there.
      const Picos edge = static_cast<Picos>(2 * i + 1) * width_;
      const bool on_edge = b.entry != a.exit;
      m.first = a.first >= 0 ? a.first : on_edge ? edge : b.first;
      m.last = b.last >= 0 ? b.last : on_edge ? edge : a.last;
      m.exit = b.exit;
      for (std::size_t k = 0; k < 4; ++k) {
        m.charge[k] = a.charge[k] + b.charge[k];
        m.lo[k] = std::min(a.lo[k], b.lo[k]);
        m.hi[k] = std::max(a.hi[k], b.hi[k]);
      }
    }
  }
  std::fill(cells_.begin() + kColumns / 2, cells_.end(), Cell{});
  width_ *= 2;
  std::vector<Interval> kept;
  kept.swap(intervals_);
  // Its positions refer to the old list, so both are rebuilt by passing the bands through keep()
  // again, now with the doubled width_ as the largest gap.
  last_of_.clear();
  for (const Interval& iv : kept) keep(iv);
}

void PlotHistory::close_mode(Picos t) {
  if (!open_) return;
  open_->end = t;
  keep(*open_);
  open_.reset();
}

// The gap is measured to the last band of the same mode, so a short stay in another mode does not
// prevent the merge, and bands of different modes may overlap.
void PlotHistory::keep(const Interval& iv) {
  const auto last = last_of_.find(iv.mode);
  if (last != last_of_.end() && iv.start - intervals_[last->second].end <= width_) {
    intervals_[last->second].end = iv.end;
    return;
  }
  last_of_[iv.mode] = intervals_.size();
  intervals_.push_back(iv);
}

std::string PlotHistory::svg(Picos end, PlotOptions opt, std::span<const PlotMarker> markers) {
  advance(end);
  opt.from = 0;
  opt.to = end;
  const PlotLayout l = plot_layout(opt);
  const std::size_t n = l.columns();
  PlotColumns columns;
  for (auto& series : columns) series.resize(n);
  // Each pixel column takes the cells it overlaps. Of a cell cut by its edge it takes the
  // level before the cell's first change and after its last where they fall in the pixel,
  // and what lies between in proportion.
  const auto span = [](Picos a0, Picos a1, Picos b0, Picos b1) { return std::max<Picos>(0, std::min(a1, b1) - std::max(a0, b0)); };
  for (std::size_t p = 0; p < n; ++p) {
    const Picos p0 = l.column_start(p), p1 = p + 1 < n ? l.column_start(p + 1) : end;
    Levels charge{}, lo{}, hi{};
    bool any = false;
    const auto see = [&](const Levels& low, const Levels& high) {
      for (std::size_t k = 0; k < 4; ++k) {
        lo[k] = any ? std::min(lo[k], low[k]) : low[k];
        hi[k] = any ? std::max(hi[k], high[k]) : high[k];
      }
      any = true;
    };
    for (Picos c = p0 / width_; c * width_ < p1 && static_cast<std::size_t>(c) < kColumns; ++c) {
      const Cell& cell = cells_[static_cast<std::size_t>(c)];
      const Picos c0 = c * width_, c1 = std::min((c + 1) * width_, end);
      if (!cell.touched || span(c0, c1, p0, p1) == 0) continue;
      const Picos f = cell.first >= 0 ? cell.first : c1, last = cell.first >= 0 ? cell.last : c1;
      const Picos before = span(c0, f, p0, p1), after = span(last, c1, p0, p1), between = span(f, last, p0, p1);
      for (std::size_t k = 0; k < 4; ++k) {
        // What the two ends leave is the charge between first and last change. A cell of 0-8 us at
        // 1 mA until 2 us, 5 mA until 6 us and 3 mA after holds 28 mA us, of which 20 are in the
        // middle; a pixel over 4-8 us takes 20 * 2 / 4 + 3 * 2 = 16, an average of 4 mA.
        const double middle = cell.charge[k] - cell.entry[k] * static_cast<double>(f - c0) -
                              cell.exit[k] * static_cast<double>(c1 - last);
        charge[k] += cell.entry[k] * static_cast<double>(before) + cell.exit[k] * static_cast<double>(after) +
                     (last > f ? middle * static_cast<double>(between) / static_cast<double>(last - f) : 0.0);
      }
      if (before > 0) see(cell.entry, cell.entry);
      if (after > 0) see(cell.exit, cell.exit);
      // Extremes are kept per cell without their times, so a pixel that meets the middle part
      // takes the whole cell's range.
      if (between > 0) see(cell.lo, cell.hi);
    }
    for (std::size_t k = 0; k < 4; ++k)
      columns[k][p] = {lo[k], hi[k], p1 > p0 ? charge[k] / static_cast<double>(p1 - p0) : lo[k]};
  }
  std::vector<Interval> bands = intervals_;
  if (open_) bands.push_back(*open_);
  std::sort(bands.begin(), bands.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  return current_plot_svg(columns, weakest_, bands, opt, markers);
}

}  // namespace bench
