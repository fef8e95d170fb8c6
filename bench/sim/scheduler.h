// The one event queue of the bench. Models never read the host clock: a delay is an
// event scheduled here, and "now" only moves forward through advance_to().
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "sim/time.h"

namespace bench {

class Scheduler {
 public:
  using Callback = std::function<void()>;
  using EventId = std::uint64_t;  // 0 is never a valid id

  Picos now() const { return now_; }

  // What an event may touch. Most events change devices only, and the core runs them
  // from inside a translated block, without stopping. An event that resets, powers,
  // reflashes or stops the chip (or ends the run) needs the core stopped first.
  enum class Reach { Devices, Chip };

  // Schedules `cb` at absolute time `t` (clamped to now). Events at equal times run in
  // the order they were scheduled.
  EventId at(Picos t, Callback cb, Reach reach = Reach::Devices);
  EventId after(Picos delay, Callback cb, Reach reach = Reach::Devices) {
    return at(now_ + delay, std::move(cb), reach);
  }
  // Cancelling an id that already ran or was cancelled is harmless.
  void cancel(EventId id);
  // Cancels `id` if non-zero and sets it to 0: the usual pattern for a model's timer.
  void cancel_and_clear(EventId& id) {
    cancel(id);
    id = 0;
  }

  Picos next_deadline() const { return queue_.empty() ? kNever : queue_.begin()->first.first; }

  // Moves time forward (never backwards) without running anything.
  void advance_to(Picos t) {
    if (t > now_) now_ = t;
  }
  // Runs every event due at or before now, including those that due events schedule
  // for now. Returns the number run.
  int run_due();
  // The same, from inside the core's run: stops before the first due event that reaches
  // the chip and returns false then (the core stops and the rest runs with run_due()).
  bool run_due_devices();

  // Drops every pending event (power cut of the whole board).
  void clear() { queue_.clear(); index_.clear(); }

 private:
  using Key = std::pair<Picos, std::uint64_t>;  // time, sequence
  struct Event {
    Callback cb;
    Reach reach;
  };
  Picos now_ = 0;
  std::uint64_t seq_ = 0;
  std::map<Key, Event> queue_;
  std::map<EventId, Key> index_;
};

}  // namespace bench
