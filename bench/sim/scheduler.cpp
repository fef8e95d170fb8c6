/*
 * Runs callbacks in order of due time from a heap of small entries, while the callbacks themselves
 * sit in reusable slots. Cancelling touches only the slot: its heap entry goes stale and is
 * dropped once it reaches the front, which the run loops ensure by asking for the next deadline
 * before each event. clear() empties the queue but keeps the slots for reuse.
 */
#include "sim/scheduler.h"

#include <algorithm>
#include <functional>

namespace bench {

namespace {
constexpr auto kLater = std::greater<>();
}

Scheduler::EventId Scheduler::at(Picos t, Callback cb, Reach reach) {
  if (t < now_) t = now_;
  std::uint32_t slot;
  if (free_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_.back();
    free_.pop_back();
  }
  Slot& s = slots_[slot];
  s.cb = std::move(cb);
  s.reach = reach;
  s.live = true;
  ++s.generation;
  heap_.push_back({t, ++seq_, slot, s.generation});
  std::push_heap(heap_.begin(), heap_.end(), kLater);
  // The generation goes in the upper half and slot + 1 in the lower, so slot 0 at generation 1
  // gives 0x1'0000'0001 and no id is 0.
  return static_cast<EventId>(s.generation) << 32 | (slot + 1u);
}

void Scheduler::cancel(EventId id) {
  const std::uint64_t slot = (id & 0xFFFF'FFFFu) - 1;
  if (id == 0 || slot >= slots_.size()) return;
  Slot& s = slots_[slot];
  if (!s.live || s.generation != static_cast<std::uint32_t>(id >> 32)) return;
  s.live = false;
  s.cb = nullptr;
  free_.push_back(static_cast<std::uint32_t>(slot));
}

void Scheduler::drop_cancelled() const {
  while (!heap_.empty() && !current(heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), kLater);
    heap_.pop_back();
  }
}

Scheduler::Callback Scheduler::pop() {
  const Entry e = heap_.front();
  std::pop_heap(heap_.begin(), heap_.end(), kLater);
  heap_.pop_back();
  if (e.seq <= mark_seq_) older_ran_ = true;
  Slot& s = slots_[e.slot];
  // The slot is free before the callback runs, so the callback may schedule into it or make slots_
  // grow.
  Callback cb = std::move(s.cb);
  s.cb = nullptr;
  s.live = false;
  free_.push_back(e.slot);
  return cb;
}

void Scheduler::run_front() {
  struct Restore {
    Picos& t;
    Picos outer;
    ~Restore() { t = outer; }
  } restore{event_time_, event_time_};
  event_time_ = heap_.front().t;
  pop()();
}

int Scheduler::run_due() {
  int ran = 0;
  while (next_deadline() <= now_) {
    run_front();
    ++ran;
  }
  return ran;
}

bool Scheduler::run_due_devices() {
  while (next_deadline() <= now_) {
    if (slots_[heap_.front().slot].reach == Reach::Chip) return false;
    run_front();
  }
  return true;
}

bool Scheduler::pending_since_mark() const {
  for (const Entry& e : heap_)
    if (e.seq > mark_seq_ && current(e)) return true;
  return false;
}

void Scheduler::clear() {
  heap_.clear();
  free_.clear();
  // Generations are kept, so an id from before the clear does not match the slot's next use.
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    slots_[i].live = false;
    slots_[i].cb = nullptr;
    free_.push_back(i);
  }
}

}  // namespace bench
