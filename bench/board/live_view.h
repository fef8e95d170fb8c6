// Watching the board live: board time paced to the wall clock, and the one-line view of
// what a person on the bench sees at a glance (LED, clock-monitor probe, chip mode,
// supply current, last console line). The terminal and keyboard handling that drives
// them lives with the command-line front end.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "board/machine.h"
#include "sim/time.h"

namespace bench {

// The host's monotonic clock, behind an interface so that pacing can be tested.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual Picos now() = 0;
  virtual void sleep_until(Picos t) = 0;
};

class SteadyWallClock : public WallClock {
 public:
  Picos now() override;
  void sleep_until(Picos t) override;
};

struct PaceSettings {
  Picos slice = 5 * kMs;          // board time run between two looks at the wall clock
  Picos catch_up = 50 * kMs;      // a host this late catches up; later than that, the time is given up
  Picos view_period = 100 * kMs;  // wall time between two refreshes of the view
};

struct PaceHooks {
  std::function<bool(Picos)> run_until;      // runs the board to this time; false: the board stopped
  std::function<bool()> between_slices;      // keys, signals; false: the person quits
  std::function<void(Picos board, Picos late)> view;  // refresh; also once at the end
};

enum class PaceEnd { reached, board_stopped, quit };

struct PaceResult {
  PaceEnd end;
  Picos board;  // board time at the end
  Picos late;   // board time given up to a slow host: how far the board ran behind the wall clock
};

// Runs the board from `from` to `end` (kNever: until a hook stops it) in slices, each one
// started only once the wall clock has reached the slice's end, so board time never runs
// ahead of the wall clock. A host that falls behind by more than `catch_up` does not
// race to make up for it afterwards: the board simply runs that much later, and says so.
PaceResult run_paced(WallClock& clock, Picos from, Picos end, const PaceHooks& hooks, PaceSettings settings = {});

// What a probe on the clock-monitor pin shows: a steady level or a square wave.
struct ProbeReading {
  enum class Kind { low, high, toggling } kind = Kind::low;
  double hz = 0.0;  // for toggling
};

// Reads a pin from its recent edges: toggling while at least three rising edges fell in
// the last `window` and the last edge is no older than two periods; else the level.
class PinWatch {
 public:
  explicit PinWatch(Picos window = kSec) : window_(window) {}
  void edge(Picos t, bool level);
  ProbeReading at(Picos now, bool level) const;

 private:
  Picos window_;
  std::deque<Picos> rising_;
  Picos last_edge_ = -1;
};

// Everything the live line shows.
struct LiveState {
  Picos t = 0;
  Picos late = 0;  // given up to a slow host
  bool led = false;
  bool button_pressed = false;
  ProbeReading clock_monitor;
  ChipMode mode = ChipMode::Off;
  double amps = 0.0;
  std::string console;  // last complete console line
};

// "1.23 mA", "345.6 µA", "1.9 µA", "30 nA".
std::string format_current(double amps);

// The live line, cut to `width` terminal columns (UTF-8 aware, "…" marks a cut).
std::string live_line(const LiveState& s, std::size_t width);

// Follows a machine's log for the clock-monitor edges and the console lines. It may be
// destroyed before the machine.
class LiveMonitor {
 public:
  explicit LiveMonitor(Machine& m);
  LiveState state(Picos late = 0) const;

 private:
  struct Seen {
    PinWatch clock_monitor;
    std::string console;
  };
  const Machine& m_;
  std::shared_ptr<Seen> seen_;
};

}  // namespace bench
