// The lab session that a person runs on the real board, as a schedule of actions: power
// on cold in experiment 1, then for each next experiment a reset with the button held,
// time to watch the waiting state, a press, and time to watch the action and its end.
#pragma once
#include <vector>

#include "sim/time.h"

namespace bench {

class Machine;

struct TourStep {
  int experiment;
  Picos start;   // power-on or reset with the button held
  Picos press;   // the press that starts the experiment's action
  Picos end;     // the next step's start, or the end of the tour
};

// The shortest wait that shows two LED flashes and two frames before the press (they come
// about 2 s and 4 s after each start, later on a slow MSI) and lets the button held
// through the reset be released (1 s) first.
constexpr Picos kMinTourWait = 4500 * kMs;

// Schedules the whole tour on `m` (already loaded, not yet powered) and returns its
// steps. Waiting lasts `wait` after each start (at least two 2 s frame periods).
std::vector<TourStep> schedule_tour(Machine& m, Picos wait = 5 * kSec);

}  // namespace bench
