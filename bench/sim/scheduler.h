// The one event queue of the bench. Models never read the host clock: a delay is an
// event scheduled here, and "now" only moves forward through advance_to().
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/time.h"

namespace bench {

class Scheduler {
 public:
  using Callback = std::function<void()>;
  using EventId = std::uint64_t;  // 0 is never a valid id

  // What an event may touch. Most events change devices only, and the core runs them
  // from inside a translated block, without stopping. An event that resets, powers,
  // reflashes or stops the chip (or ends the run) needs the core stopped first.
  enum class Reach { Devices, Chip };

  Picos now() const { return now_; }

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

  Picos next_deadline() const {
    drop_cancelled();
    return heap_.empty() ? kNever : heap_.front().t;
  }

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
  void clear();

  // While an event runs: the time it was due at (now may be later: the core runs due
  // events at its next block boundary). kNever outside events.
  Picos event_time() const { return event_time_; }

  // For a loop whose passes the core proves to repeat: mark() at the start of a pass;
  // then whether an event scheduled before the mark has run since (something from
  // outside the pass happened), whether one scheduled since is still pending (the pass
  // left work behind), and how many events are pending.
  void mark() {
    mark_seq_ = seq_;
    older_ran_ = false;
  }
  bool older_ran_since_mark() const { return older_ran_; }
  bool pending_since_mark() const;
  std::size_t pending() const { return slots_.size() - free_.size(); }

 private:
  // A binary min-heap of (time, sequence) over slots that hold the callbacks; an id names
  // a slot and the generation of its use, so that a cancelled or reused slot's old heap
  // entry is recognised and dropped.
  struct Entry {
    Picos t;
    std::uint64_t seq;
    std::uint32_t slot, generation;
    bool operator>(const Entry& o) const { return t != o.t ? t > o.t : seq > o.seq; }
  };
  struct Slot {
    Callback cb;
    std::uint32_t generation = 0;
    Reach reach = Reach::Devices;
    bool live = false;
  };
  bool current(const Entry& e) const { return slots_[e.slot].live && slots_[e.slot].generation == e.generation; }
  void drop_cancelled() const;
  // Takes the earliest event off the queue; its callback is moved out.
  Callback pop();
  // Runs the earliest event, with event_time() telling its due time.
  void run_front();

  Picos now_ = 0;
  Picos event_time_ = kNever;
  std::uint64_t seq_ = 0;
  std::uint64_t mark_seq_ = 0;
  bool older_ran_ = false;
  mutable std::vector<Entry> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
};

}  // namespace bench
