// The supply current's history reduced, as the run streams, to what the plot draws: a fixed
// number of time columns from 0, each holding the charge and the lowest and highest level of
// every series; when the run outgrows them, neighbours merge and the columns double in
// width. Low-power intervals of one mode closer together than a column merge into one band.
// A day-long plot costs what a minute costs (about 400 KB), and its picture has one band
// per stretch of a mode rather than one per 10 ms Sleep.
#pragma once
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trace/event_log.h"
#include "trace/measure.h"
#include "trace/plot.h"

namespace bench {

class PlotHistory {
 public:
  PlotHistory();
  // Current, mode and reset events, in time order; others are ignored.
  void event(const Event& e);
  // The picture of the run from 0 to `end` (opt.from and opt.to are set from them).
  std::string svg(Picos end, PlotOptions opt, std::span<const PlotMarker> markers = {});

  Picos column_width() const { return width_; }
  std::size_t intervals_kept() const { return intervals_.size(); }

 private:
  static constexpr std::size_t kColumns = 4096;
  using Levels = std::array<double, 4>;  // chip, transceiver, LED, total
  // A column of the history. The levels at its two ends and the times of its first and
  // last change let a pixel edge cut it where a step is, not in proportion: a run with a
  // step or two per column draws as exactly as from every step.
  struct Cell {
    Levels charge{};  // amperes times picoseconds
    Levels lo{}, hi{}, entry{}, exit{};
    Picos first = -1, last = -1;  // changes within the column (-1: none)
    bool touched = false;
  };
  void advance(Picos t);  // the level in force up to t, into the cells
  void include(Cell& c, const Levels& level);
  Cell& cell_at(Picos t) { return cells_[static_cast<std::size_t>(t / width_)]; }
  void widen();
  void close_mode(Picos t);
  void keep(const Interval& iv);

  std::vector<Cell> cells_;
  Picos width_;
  Picos now_ = 0;
  Levels level_{};
  Sureness weakest_ = Sureness::confirmed;
  std::optional<Interval> open_;                 // the low-power mode in force
  std::vector<Interval> intervals_;              // closed ones, merged
  std::map<std::string, std::size_t> last_of_;  // the latest kept interval of each mode
};

}  // namespace bench
