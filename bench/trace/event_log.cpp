/*
 * Folds repeated events and passes the rest on to the listeners. SPI windows and diagnostics are
 * held in open_, so that direct repeats only raise a count; events of other kinds close the open
 * one and are delivered at once. Diagnostics are also remembered in told_, which catches those
 * that return after other events. A run has to end with flush(), or the open event and the
 * summaries of returned reports stay undelivered.
 */
#include "trace/event_log.h"

#include <stdexcept>

namespace bench {

const char* mode_name(ChipMode m) {
  switch (m) {
    case ChipMode::Run: return "run";
    case ChipMode::Sleep: return "sleep";
    case ChipMode::Stop0: return "stop0";
    case ChipMode::Stop1: return "stop1";
    case ChipMode::Stop2: return "stop2";
    case ChipMode::Shutdown: return "shutdown";
    case ChipMode::Off: return "off";
    case ChipMode::Lockup: return "lockup";
  }
  return "?";
}

const char* diag_level_name(DiagLevel l) {
  switch (l) {
    case DiagLevel::GuestError: return "guest-error";
    case DiagLevel::Unmodelled: return "unmodelled";
    case DiagLevel::Notice: return "notice";
  }
  return "?";
}

const char* kind_name(EventKind k) {
  // Indexed by the enum value, so the order must follow EventKind.
  static const char* const names[] = {"reset", "pin", "mode", "clock", "backup",
                                      "uart", "spi", "radio", "current", "diag"};
  return names[static_cast<int>(k)];
}

bool repeats(const Event& a, const Event& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == EventKind::spi) return a.spi().mosi == b.spi().mosi && a.spi().miso == b.spi().miso;
  if (a.kind() == EventKind::diag) {
    const DiagEvent &x = a.diag(), &y = b.diag();
    // `source` and `id` take no part in the comparison.
    return x.level == y.level && x.pc == y.pc && x.text == y.text && x.symbol == y.symbol;
  }
  return false;
}

void EventLog::emit(Picos t, Event::What what) {
  Event e{t, std::move(what)};
  e.last_t = t;
  ++emitted_;
  if (has_open_ && repeats(open_, e)) {
    ++folded_;
    ++open_.repeat;
    open_.last_t = t;
    if (open_kept_) {
      // The open event is still the last one kept, since an event that does not repeat it closes
      // it first.
      events_.back().repeat = open_.repeat;
      events_.back().last_t = t;
    }
    if (open_told_ != SIZE_MAX) {
      ++told_[open_told_].total;
      told_[open_told_].last_t = t;
    }
    return;
  }
  // Closed before the new event is delivered, so listeners hear of the two in order.
  close_open();
  if (e.kind() == EventKind::diag && fold_diag(e)) return;
  if (retain_) events_.push_back(e);
  if (e.kind() == EventKind::spi || e.kind() == EventKind::diag) {
    // Stays so when told_ is full; direct repeats are then still folded through open_.
    open_told_ = SIZE_MAX;
    if (e.kind() == EventKind::diag && told_.size() < kMaxTold) {
      told_.push_back({e, 1, 1, t, retain_ ? events_.size() - 1 : SIZE_MAX});
      open_told_ = told_.size() - 1;
    }
    open_ = std::move(e);
    has_open_ = true;
    open_kept_ = retain_;
    return;
  }
  deliver(e);
}

// Adds in one go what emit() would add over n direct repeats, so the counters and the kept copy
// agree with a run of them.
void EventLog::repeat_open(std::uint64_t n, Picos last_t) {
  if (!has_open_ || n == 0) return;
  emitted_ += n;
  folded_ += n;
  open_.repeat += n;
  open_.last_t = last_t;
  if (open_kept_) {
    events_.back().repeat = open_.repeat;
    events_.back().last_t = last_t;
  }
  if (open_told_ != SIZE_MAX) {
    told_[open_told_].total += n;
    told_[open_told_].last_t = last_t;
  }
}

bool EventLog::fold_diag(const Event& e) {
  for (auto& told : told_) {
    if (!repeats(told.first, e)) continue;
    ++told.total;
    told.last_t = e.t;
    if (told.kept != SIZE_MAX) {
      events_[told.kept].repeat = told.total;
      events_[told.kept].last_t = e.t;
    }
    return true;
  }
  return false;
}

void EventLog::close_open() {
  if (!has_open_) return;
  has_open_ = false;
  // The delivery hands over the count so far, so flush() sums up only reports that returned later:
  // told 3 times in a row and twice afterwards, `summarized` is 3, `total` is 5 and the summary
  // says 5.
  if (open_told_ != SIZE_MAX) told_[open_told_].summarized = told_[open_told_].total;
  open_told_ = SIZE_MAX;
  deliver(open_);
}

void EventLog::flush() {
  close_open();
  for (auto& told : told_) {
    if (told.total == told.summarized) continue;
    told.summarized = told.total;
    Event s = told.first;
    std::get<DiagEvent>(s.what).summary = true;
    s.repeat = told.total;
    s.last_t = told.last_t;
    deliver(s);
  }
}

void EventLog::deliver(const Event& e) {
  for (auto& l : listeners_) l(e);
}

const std::vector<Event>& EventLog::events() const {
  if (!retain_) throw std::logic_error("the event log keeps no events: call retain(true) before the run");
  return events_;
}

std::vector<Event> EventLog::of_kind(EventKind kind) const {
  std::vector<Event> out;
  for (const auto& e : events())
    if (e.kind() == kind) out.push_back(e);
  return out;
}

}  // namespace bench
