#include "lab/lab_tour.h"

#include "board/machine.h"

namespace bench {

namespace {
// How long each experiment's action needs to be seen to its end: Sleep and the
// calibration a few frame periods; Stop the 8 s wake-up and some waiting after it;
// Shutdown the 8 s until the restart and the first LED flash after it.
Picos action_time(int experiment) {
  if (experiment <= 4) return 5 * kSec;
  return 13 * kSec;
}
// A person holds the button through the reset for a second.
constexpr Picos kHold = 1 * kSec;
}  // namespace

std::vector<TourStep> schedule_tour(Machine& m, Picos wait) {
  std::vector<TourStep> steps;
  Picos t = m.now();
  // Experiment 1 comes from the cold start's first-boot default; the LSE start-up of a
  // cold start adds about 2 s before the firmware runs its experiment.
  m.power_on();
  Picos press = t + 2 * kSec + wait;
  steps.push_back({1, t, press, press + action_time(1)});
  m.click_at(press);
  for (int e = 2; e <= 8; ++e) {
    t = steps.back().end;
    m.press_at(t);
    m.reset_at(t);
    m.release_at(t + kHold);
    press = t + wait;
    m.click_at(press);
    steps.push_back({e, t, press, press + action_time(e)});
  }
  return steps;
}

}  // namespace bench
