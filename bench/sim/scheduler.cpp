#include "sim/scheduler.h"

namespace bench {

Scheduler::EventId Scheduler::at(Picos t, Callback cb, Reach reach) {
  if (t < now_) t = now_;
  const EventId id = ++seq_;
  const Key key{t, id};
  queue_.emplace(key, Event{std::move(cb), reach});
  index_.emplace(id, key);
  return id;
}

void Scheduler::cancel(EventId id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  queue_.erase(it->second);
  index_.erase(it);
}

int Scheduler::run_due() {
  int ran = 0;
  while (!queue_.empty() && queue_.begin()->first.first <= now_) {
    auto node = queue_.extract(queue_.begin());
    index_.erase(node.key().second);
    node.mapped().cb();
    ++ran;
  }
  return ran;
}

bool Scheduler::run_due_devices() {
  while (!queue_.empty() && queue_.begin()->first.first <= now_) {
    if (queue_.begin()->second.reach == Reach::Chip) return false;
    auto node = queue_.extract(queue_.begin());
    index_.erase(node.key().second);
    node.mapped().cb();
  }
  return true;
}

}  // namespace bench
