// Windows of a run tied to what happened rather than to absolute times, as a low-power
// developer asks for them: each stay in a chip mode, an LED period from one rising edge
// to the next, a second after each edge of the clock monitor, from a console line to the
// next, from the N-th occurrence of any of these. Written:
//
//   stop2                      each stay in stop2 (any chip mode: run, sleep, stop0, ...)
//   PB13:rise..PB13:rise       from each rising edge of PB13 to the next (pins as traced)
//   PC10:rise..+1s             one second from each rising edge of PC10
//   console:/OK$/..+50ms       from each console line matching the pattern (RE2)
//   console:/A/..console:/B/   from a line matching A to the next matching B
//   PB13:rise#3..+300ms        from the third rising edge only (#N on any start)
//   stop1..2s, 1s..PB13:fall   a start or an end may be a time; TO may be "end"
//
// A window opens at each occurrence of its start (only the N-th with #N) and closes at its
// end; occurrences may overlap (PC10:rise..+1s). The tracker hears the run's events and
// integrates the supply current over each occurrence, keeping sums and extremes only, so
// a run of any length costs the same. An occurrence the run ended before its end is not
// measured (it is counted as left open).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "power/power_model.h"
#include "sim/time.h"
#include "trace/event_log.h"

namespace bench {

struct EventMark {
  enum class Kind : std::uint8_t { time, pin, mode, console };
  Kind kind = Kind::time;
  Picos t = 0;          // time
  std::string pin;      // pin: "PB13"
  bool rise = true;     // pin: the rising edge, or the falling one
  ChipMode mode{};      // mode: an entry into it
  std::string pattern;  // console
  std::uint64_t nth = 0;  // start only: 0 every occurrence, N the N-th alone
};

struct EventWindowDef {
  std::string text;  // as written
  EventMark start;
  enum class End : std::uint8_t { time, after, mark, stay, end };
  End end = End::end;
  Picos end_t = 0;  // time
  Picos after = 0;  // after: a duration from the start
  EventMark end_mark;
  // False for a plain FROM..TO of two times (measured as such elsewhere).
  bool by_events() const;
};

// Throws std::invalid_argument naming the text and what is wrong.
EventWindowDef parse_event_window(const std::string& text);

// Length, average current, charge of one occurrence.
struct Occurrence {
  Picos from = 0, to = 0;
  Currents charge;  // coulombs
  double average() const;  // amps, total
};

struct Spread {
  std::uint64_t n = 0;
  double sum = 0, min = 0, max = 0;
  void add(double v);
  double mean() const { return n ? sum / static_cast<double>(n) : 0; }
};

struct EventWindowMeasurement {
  std::string text;
  std::uint64_t count = 0, left_open = 0;
  Spread length_s, average_a, charge_c;  // per occurrence
  Picos time = 0;                        // all occurrences together
  Currents charge;                       // all together, coulombs
  Sureness sureness = Sureness::confirmed;
  double average() const;  // amps, over all occurrences together
};

class EventWindowTracker {
 public:
  explicit EventWindowTracker(EventWindowDef def);
  ~EventWindowTracker();
  // Hears every event of the run in order (the current and mode changes among them).
  void event(const Event& e);
  // True while an occurrence is open (after the events heard so far).
  bool open() const { return !open_.empty(); }
  // Called as each occurrence closes.
  std::function<void(const Occurrence&)> on_occurrence;
  // The run ended at `end`.
  EventWindowMeasurement finish(Picos end);
  const EventWindowDef& def() const { return def_; }

 private:
  struct Open {
    Picos from, until;  // until: kNever while the end is an event
    Currents charge;
  };
  void advance(Picos t);
  void close(std::size_t i, Picos t);
  bool matches(const EventMark& m, const Event& e, bool& was_in_mode);

  EventWindowDef def_;
  struct Patterns;
  std::unique_ptr<Patterns> re_;
  std::vector<Open> open_;
  EventWindowMeasurement m_;
  std::uint64_t starts_seen_ = 0;
  Picos last_ = 0;
  Currents amps_;
  std::optional<ChipMode> mode_;
  bool start_time_done_ = false;
};

// After a run, each window's figures per occurrence (mean, minimum, maximum) and together.
void print_event_windows(const std::vector<EventWindowMeasurement>& windows, std::optional<double> battery_mah,
                         std::ostream& out);
nlohmann::json event_windows_json(const std::vector<EventWindowMeasurement>& windows);

}  // namespace bench
