// Measurements taken from a trace as an oscilloscope or a logic analyser would take
// them: pulses on a pin, the frequency of a square wave, the time spent in each
// low-power mode. The timeline, the tour table and the scenario tests share them.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "sim/time.h"
#include "trace/event_log.h"

namespace bench {

struct Edge {
  Picos t;
  bool level;
};

struct Pulse {
  Picos start;   // rising edge
  Picos length;  // to the falling edge (kNever while still high at the end)
};

struct Interval {
  std::string mode;  // "sleep", "stop1", "shutdown", ...
  Picos start;
  Picos end;  // kNever while still in the mode at the end of the trace
};

// Level changes of one pin ("PB13"), in time order, from `from` on.
std::vector<Edge> edges(const EventLog& log, const std::string& pin, Picos from = 0, Picos to = kNever);

// High pulses of a pin.
std::vector<Pulse> pulses(const EventLog& log, const std::string& pin, Picos from = 0, Picos to = kNever);

// Frequency of the square wave on a pin between two times, from its rising edges
// (first to last rising edge over the number of periods). Empty with fewer than three
// rising edges.
std::optional<double> frequency_hz(const EventLog& log, const std::string& pin, Picos from, Picos to);

// Successive low-power intervals (every mode but Run), from events handed over one by one.
class LowPowerTracker {
 public:
  void add(const Event& e);
  const std::vector<Interval>& intervals() const { return intervals_; }

 private:
  std::vector<Interval> intervals_;
};

// Successive low-power intervals (every mode but Run).
std::vector<Interval> low_power_intervals(const EventLog& log, Picos from = 0, Picos to = kNever);

// Lines printed on the console.
std::vector<std::string> console_lines(const EventLog& log, Picos from = 0, Picos to = kNever);

// Events of a kind in a window.
std::vector<Event> events_of(const EventLog& log, EventKind kind, Picos from = 0, Picos to = kNever);

}  // namespace bench
