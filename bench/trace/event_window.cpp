/*
 * Measures length, charge and average current over windows of a run that are bounded by times or
 * by traced events. A window text is parsed into a start and an end; the tracker then takes the
 * events in time order, integrates the current into each open occurrence and folds an occurrence
 * into the statistics when it closes. Between two events the current counts as constant, so
 * advance() must bring the charge up to date before an event changes anything. finish() settles
 * the last stretch, and its results can be printed or turned into JSON.
 */
#include "trace/event_window.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <re2/re2.h>

#include "power/measurement.h"
#include "power/measurement_report.h"
#include "sim/duration.h"
#include "sim/format.h"

namespace bench {

namespace {

// The pins whose edges the board traces (board/machine.cpp).
const char* const kPins[] = {"PC13", "PB13", "PC10", "PB0", "PA8"};

[[noreturn]] void bad(const std::string& text, const std::string& why) {
  throw std::invalid_argument("bad window '" + text + "': " + why);
}

std::optional<ChipMode> mode_named(const std::string& s) {
  // Relies on Lockup being the last enumerator; a mode added after it would not be found.
  for (int i = 0; i <= static_cast<int>(ChipMode::Lockup); ++i)
    if (s == mode_name(static_cast<ChipMode>(i))) return static_cast<ChipMode>(i);
  return std::nullopt;
}

// "#3" at the end of a start: the occurrence wanted.
std::uint64_t take_nth(std::string& s, const std::string& text) {
  const std::size_t hash = s.rfind('#');
  // A '#' before the last '/' belongs to a console pattern: "console:/a#1/#3" gives 3 and leaves
  // "console:/a#1/". 0 means that no occurrence was asked for.
  if (hash == std::string::npos || (s.rfind('/') != std::string::npos && s.rfind('/') > hash)) return 0;
  const std::string digits = s.substr(hash + 1);
  // At most 9 digits, so stoull cannot overflow.
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(c); }))
    bad(text, "'#" + digits + "' is not an occurrence number such as #3");
  const std::uint64_t n = std::stoull(digits);
  if (n == 0) bad(text, "occurrences count from #1");
  s.resize(hash);
  return n;
}

// Tries the forms in a fixed order: console first, as a pattern may contain a colon, then a pin by
// its colon, then a mode name, and a time last. `text` is the whole window, quoted in errors.
EventMark read_mark(std::string s, const std::string& text, bool start) {
  EventMark m;
  m.nth = take_nth(s, text);
  if (m.nth && !start) bad(text, "#N picks the occurrence of a start; the end is the next one after it");
  if (s.rfind("console:/", 0) == 0) {
    if (s.size() < 10 || s.back() != '/') bad(text, "a console pattern is written console:/PATTERN/");
    m.kind = EventMark::Kind::console;
    // The prefix takes 9 characters and the closing slash one: "console:/ok/" has 12, which leaves
    // 2 from index 9, "ok".
    m.pattern = s.substr(9, s.size() - 10);
    const RE2 check(m.pattern, RE2::Quiet);
    if (!check.ok()) bad(text, "bad regular expression /" + m.pattern + "/: " + check.error());
    return m;
  }
  if (const std::size_t colon = s.find(':'); colon != std::string::npos) {
    m.kind = EventMark::Kind::pin;
    m.pin = s.substr(0, colon);
    const std::string edge = s.substr(colon + 1);
    if (std::find(std::begin(kPins), std::end(kPins), m.pin) == std::end(kPins))
      bad(text, "pin '" + m.pin + "' is not traced (PC13, PB13, PC10, PB0, PA8)");
    if (edge != "rise" && edge != "fall") bad(text, "a pin's edge is " + m.pin + ":rise or " + m.pin + ":fall");
    m.rise = edge == "rise";
    return m;
  }
  if (const auto mode = mode_named(s)) {
    m.kind = EventMark::Kind::mode;
    m.mode = *mode;
    return m;
  }
  try {
    m.t = parse_duration(s);
  } catch (const std::exception&) {
    bad(text, "'" + s + "' is neither a time, a pin's edge (PB13:rise), a chip mode (stop2) nor console:/PATTERN/");
  }
  if (m.nth) bad(text, "#N goes with an event, not a time");
  return m;
}

// Where the text splits into start and end: the ".." after the start, whose console
// pattern may hold dots of its own.
std::size_t separator(const std::string& text) {
  std::size_t from = 0;
  if (text.rfind("console:/", 0) == 0) {
    // The pattern's closing slash is the first one followed by "..", '#' or the end of the text.
    // In "console:/a..b/..+1s" that is index 13, so the search skips the dots at 10 and finds the
    // separator at 14.
    for (std::size_t i = 9; i < text.size(); ++i)
      if (text[i] == '/' && (i + 1 == text.size() || text.compare(i + 1, 2, "..") == 0 || text[i + 1] == '#')) {
        from = i;
        break;
      }
  }
  return text.find("..", from);
}

}  // namespace

bool EventWindowDef::by_events() const {
  // False only when the start is a time and the end is a time or "end"; a duration after the start
  // counts as by events even when the start is a time.
  return start.kind != EventMark::Kind::time || (end != End::time && end != End::end);
}

EventWindowDef parse_event_window(const std::string& text) {
  EventWindowDef w;
  w.text = text;
  const std::size_t dots = separator(text);
  if (dots == std::string::npos) {
    std::string s = text;
    w.start.nth = take_nth(s, text);
    const auto mode = mode_named(s);
    if (!mode) bad(text, "expected FROM..TO (times or events, such as 2s..7s or PB13:rise..PB13:rise), or a chip mode "
                         "alone (stop2) for each stay in it");
    w.start.kind = EventMark::Kind::mode;
    w.start.mode = *mode;
    w.end = EventWindowDef::End::stay;
    return w;
  }
  w.start = read_mark(text.substr(0, dots), text, true);
  const std::string to = text.substr(dots + 2);
  if (to == "end") {
    w.end = EventWindowDef::End::end;
  } else if (!to.empty() && to[0] == '+') {
    w.end = EventWindowDef::End::after;
    try {
      w.after = parse_duration(to.substr(1));
    } catch (const std::exception&) {
      bad(text, "'" + to + "' is not a duration after the start such as +1s");
    }
    if (w.after == 0) bad(text, "a window of no length measures nothing");
  } else {
    w.end_mark = read_mark(to, text, false);
    if (w.end_mark.kind == EventMark::Kind::time) {
      w.end = EventWindowDef::End::time;
      w.end_t = w.end_mark.t;
    } else {
      w.end = EventWindowDef::End::mark;
    }
  }
  return w;
}

double Occurrence::average() const {
  // Coulombs over seconds: 0.006 C in 2 s is 3 mA. An occurrence without length gives 0 instead of
  // a division by zero.
  return to > from ? charge.total() / (static_cast<double>(to - from) / static_cast<double>(kSec)) : 0;
}

void Spread::add(double v) {
  // The first value sets both bounds, whatever they held before.
  min = n ? std::min(min, v) : v;
  max = n ? std::max(max, v) : v;
  sum += v;
  ++n;
}

double EventWindowMeasurement::average() const {
  return time > 0 ? charge.total() / (static_cast<double>(time) / static_cast<double>(kSec)) : 0;
}

struct EventWindowTracker::Patterns {
  std::unique_ptr<RE2> start, end;
};

EventWindowTracker::EventWindowTracker(EventWindowDef def) : def_(std::move(def)), re_(std::make_unique<Patterns>()) {
  // `def` has been moved from by now, so the body reads def_.
  m_.text = def_.text;
  if (def_.start.kind == EventMark::Kind::console) re_->start = std::make_unique<RE2>(def_.start.pattern, RE2::Quiet);
  if (def_.end == EventWindowDef::End::mark && def_.end_mark.kind == EventMark::Kind::console)
    re_->end = std::make_unique<RE2>(def_.end_mark.pattern, RE2::Quiet);
}

// Defined here because destroying re_ needs the complete Patterns type.
EventWindowTracker::~EventWindowTracker() = default;

// Goes to `t` in stretches, each ending at the nearest of `t`, the due end of an open occurrence
// and a start time still to come. For "2s..3s", going from 1 s to 4 s stops at 2 s to open the
// occurrence and at 3 s to close it, so it gets the charge of exactly one second. A `t` before
// last_ adds no charge.
void EventWindowTracker::advance(Picos t) {
  for (;;) {
    Picos next = t;
    for (const Open& o : open_) next = std::min(next, o.until);
    const bool time_start = def_.start.kind == EventMark::Kind::time && !start_time_done_;
    if (time_start) next = std::min(next, std::max(def_.start.t, last_));
    if (next > last_) {
      const double dt = static_cast<double>(next - last_) / static_cast<double>(kSec);
      for (Open& o : open_) {
        o.charge.chip += amps_.chip * dt;
        o.charge.transceiver += amps_.transceiver * dt;
        o.charge.led += amps_.led * dt;
      }
      last_ = next;
    }
    // Counts down because close() erases the element at i.
    for (std::size_t i = open_.size(); i-- > 0;)
      if (open_[i].until <= next) close(i, open_[i].until);
    if (time_start && def_.start.t <= next) {
      start_time_done_ = true;
      const Picos until = def_.end == EventWindowDef::End::after ? def_.start.t + def_.after
                          : def_.end == EventWindowDef::End::time ? def_.end_t
                                                                    : kNever;
      open_.push_back({def_.start.t, until, {}});
      // Another pass is needed even if `next` is already `t`: the new occurrence may be due to end
      // by then.
      continue;
    }
    if (next == t) return;
  }
}

void EventWindowTracker::close(std::size_t i, Picos t) {
  // Copied out before the erase. `t` is passed in because an event can end an occurrence before
  // its `until`.
  Occurrence o{open_[i].from, t, open_[i].charge};
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
  ++m_.count;
  m_.length_s.add(static_cast<double>(o.to - o.from) / static_cast<double>(kSec));
  m_.average_a.add(o.average());
  m_.charge_c.add(o.charge.total());
  m_.time += o.to - o.from;
  m_.charge.chip += o.charge.chip;
  m_.charge.transceiver += o.charge.transceiver;
  m_.charge.led += o.charge.led;
  if (on_occurrence) on_occurrence(o);
}

bool EventWindowTracker::matches(const EventMark& m, const Event& e, bool& entered) {
  switch (m.kind) {
    case EventMark::Kind::time: return false;
    case EventMark::Kind::pin: return e.kind() == EventKind::pin && e.pin().pin == m.pin && e.pin().level == m.rise;
    // `entered` is true only for a mode event that changes the mode, so a repeated report of the
    // same mode is no new start, and e.mode() is not called on another kind.
    case EventMark::Kind::mode: return entered && e.mode().mode == m.mode;
    case EventMark::Kind::console:
      // The address tells which compiled pattern applies, so `m` has to be def_'s own mark and not
      // a copy.
      return e.kind() == EventKind::uart && RE2::PartialMatch(e.uart().text, &m == &def_.start ? *re_->start : *re_->end);
  }
  return false;
}

void EventWindowTracker::event(const Event& e) {
  // Comes first, so that the time up to this event is charged at the current that held before it.
  advance(e.t);
  if (e.kind() == EventKind::current) {
    amps_ = e.current().amps;
    // Takes in each current event, including those that arrive while no occurrence is open.
    m_.sureness = weakest(m_.sureness, e.current().sureness);
    return;
  }
  // Worked out before mode_ is overwritten below.
  bool entered = e.kind() == EventKind::mode && mode_ != e.mode().mode;
  if (e.kind() == EventKind::mode) {
    if (def_.end == EventWindowDef::End::stay && entered)
      while (!open_.empty()) close(0, e.t);
    mode_ = e.mode().mode;
  }
  // Ends are handled before starts, so with PB13:rise..PB13:rise one edge closes an occurrence and
  // opens the next. The other order would close the new one at once with no length.
  if (def_.end == EventWindowDef::End::mark && matches(def_.end_mark, e, entered))
    while (!open_.empty()) close(0, e.t);
  if (matches(def_.start, e, entered)) {
    // Counts each matching start, taken or not, so that #3 means the third in the run.
    ++starts_seen_;
    const bool too_late = def_.end == EventWindowDef::End::time && e.t >= def_.end_t;
    if ((def_.start.nth == 0 || starts_seen_ == def_.start.nth) && !too_late) {
      const Picos until = def_.end == EventWindowDef::End::after ? e.t + def_.after
                          : def_.end == EventWindowDef::End::time ? def_.end_t
                                                                    : kNever;
      // Occurrences may overlap: PB13:rise..+1s with rises at 0 s and 0.5 s has two open at once.
      // Each gets the full charge of its own second, and the total time becomes 2 s.
      open_.push_back({e.t, until, {}});
    }
  }
}

// Occurrences due to end by `end` are closed by advance(), and those that run to the end of the
// run are closed here. Others still open are only counted in left_open and stay out of the
// statistics.
EventWindowMeasurement EventWindowTracker::finish(Picos end) {
  advance(end);
  if (def_.end == EventWindowDef::End::end)
    while (!open_.empty()) close(0, end);
  m_.left_open = open_.size();
  return m_;
}

void print_event_windows(const std::vector<EventWindowMeasurement>& windows, std::optional<double> battery_mah,
                         std::ostream& out) {
  char line[256];
  for (const auto& w : windows) {
    // The window's text goes straight to the stream, as its length has no bound and `line` holds
    // 256 bytes.
    out << "Window " << w.text << ": " << w.count << (w.count == 1 ? " occurrence" : " occurrences");
    if (w.left_open) out << " (and " << w.left_open << " cut off by the end of the run)";
    std::snprintf(line, sizeof line, ", at %.1f V, figures: %s\n", kSupplyVolts, std::string(to_string(w.sureness)).c_str());
    out << line;
    if (w.count == 0) continue;
    std::snprintf(line, sizeof line, "  %-16s %12s %12s %12s\n", "each", "mean", "minimum", "maximum");
    out << line;
    const auto row = [&](const char* what, const Spread& s, auto format) {
      std::snprintf(line, sizeof line, "  %-16s %12s %12s %12s\n", what, format(s.mean()).c_str(), format(s.min).c_str(),
                    format(s.max).c_str());
      out << line;
    };
    row("length", w.length_s, [](double v) { return fmt("%.6f s", v); });
    row("average current", w.average_a, [](double v) { return format_amps(v); });
    row("charge", w.charge_c, [](double v) { return format_charge(v); });
    // The supply voltage is constant, so energy is charge times volts and the charge's spread
    // serves for both rows.
    row("energy", w.charge_c, [](double v) { return format_energy(v * kSupplyVolts); });
    out << "  all together: " << fmt("%.6f s", seconds(w.time)) << ", average " << format_amps(w.average()) << ", charge "
        << format_charge(w.charge.total()) << ", energy " << format_energy(w.charge.total() * kSupplyVolts) << "\n";
    // Uses the average over the time of the occurrences alone, as if the board spent its whole
    // life inside the window.
    if (battery_mah)
      out << "  a " << fmt("%g", *battery_mah) << " mAh battery lasts "
          << format_hours(battery_life_hours(*battery_mah, w.average())) << " at this average\n";
  }
}

nlohmann::json event_windows_json(const std::vector<EventWindowMeasurement>& windows) {
  nlohmann::json out = nlohmann::json::array();
  const auto spread = [](const Spread& s) {
    return nlohmann::json{{"mean", s.mean()}, {"min", s.min}, {"max", s.max}};
  };
  // Windows without an occurrence are listed too, with a count of 0, whereas the printed form
  // leaves out their figures.
  for (const auto& w : windows)
    out.push_back({{"window", w.text},
                   {"count", w.count},
                   {"left_open", w.left_open},
                   {"length_s", spread(w.length_s)},
                   {"average_a", spread(w.average_a)},
                   {"charge_c", spread(w.charge_c)},
                   {"time_s", seconds(w.time)},
                   {"charge_c_total", w.charge.total()},
                   {"average_a_total", w.average()},
                   {"sureness", std::string(to_string(w.sureness))}});
  return out;
}

}  // namespace bench
