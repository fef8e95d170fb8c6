/*
 * Answers questions about a recorded run by scanning its event log in order. Time windows take in
 * `from` and leave out `to`, so adjoining windows never count an event twice. Pulses and frequency
 * are built on edges, console lines on events_of, and low_power_intervals feeds the same tracker
 * that can be fed event by event.
 */
#include "trace/measure.h"

namespace bench {

std::vector<Event> events_of(const EventLog& log, EventKind kind, Picos from, Picos to) {
  std::vector<Event> out;
  for (const auto& e : log.events())
    if (e.kind() == kind && e.t >= from && e.t < to) out.push_back(e);
  return out;
}

std::vector<Edge> edges(const EventLog& log, const std::string& pin, Picos from, Picos to) {
  std::vector<Edge> out;
  for (const auto& e : log.events()) {
    if (e.t < from || e.t >= to || e.kind() != EventKind::pin || e.pin().pin != pin) continue;
    out.push_back({e.t, e.pin().level});
  }
  return out;
}

std::vector<Pulse> pulses(const EventLog& log, const std::string& pin, Picos from, Picos to) {
  std::vector<Pulse> out;
  // A pulse begun before `from` is not reported: its falling edge finds `high` false. A repeated
  // high level does not start a second pulse.
  bool high = false;
  for (const Edge& e : edges(log, pin, from, to)) {
    if (e.level && !high) out.push_back({e.t, kNever});
    if (!e.level && high && !out.empty()) out.back().length = e.t - out.back().start;
    high = e.level;
  }
  return out;
}

std::optional<double> frequency_hz(const EventLog& log, const std::string& pin, Picos from, Picos to) {
  std::vector<Picos> rising;
  for (const Edge& e : edges(log, pin, from, to))
    if (e.level) rising.push_back(e.t);
  if (rising.size() < 3) return std::nullopt;
  // Rising edges at 0, 1 and 2 ms span two periods: 2 / 0.002 s = 1000 Hz.
  const double span = static_cast<double>(rising.back() - rising.front()) / static_cast<double>(kSec);
  return static_cast<double>(rising.size() - 1) / span;
}

void LowPowerTracker::add(const Event& e) {
  if (e.kind() != EventKind::mode && e.kind() != EventKind::reset) return;
  // A reset ends a stay as a mode change does, so only the last interval can be open.
  if (!intervals_.empty() && intervals_.back().end == kNever) intervals_.back().end = e.t;
  if (e.kind() == EventKind::mode && e.mode().mode != ChipMode::Run) intervals_.push_back({mode_name(e.mode().mode), e.t, kNever});
}

std::vector<Interval> low_power_intervals(const EventLog& log, Picos from, Picos to) {
  LowPowerTracker track;
  for (const auto& e : log.events()) {
    // Stopping here relies on time order; a stay lasting past `to` keeps its end at kNever.
    if (e.t >= to) break;
    if (e.t >= from) track.add(e);
  }
  return track.intervals();
}

std::vector<std::string> console_lines(const EventLog& log, Picos from, Picos to) {
  std::vector<std::string> out;
  for (const auto& e : events_of(log, EventKind::uart, from, to)) out.push_back(e.uart().text);
  return out;
}

}  // namespace bench
