/*
 * Judges a run against its expectations while it happens. make_check gives an Expectation the
 * Check subclass for its kind; ExpectationChecker passes the run's events to the checks in turn,
 * and finish then asks them for a verdict and a text of what they measured. A window tied to
 * events is updated before the subclass sees the event, since inside answers from that tracker's
 * present state. The checks gather counts and extremes instead of storing events, so finish is to
 * be called once, after the last event. Expectation::expected words the other half of a result and
 * also names entries that have no name.
 */
#include "lab/expectations.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <re2/re2.h>

#include "board/machine.h"
#include "cpu/elf_image.h"
#include "power/measurement.h"
#include "power/measurement_report.h"
#include "sim/format.h"
#include "sim/hex.h"

namespace bench {

// The unit follows the size, with six significant digits: 20ms prints as "20 ms" and 1500us as
// "1.5 ms".
std::string format_time(Picos t) {
  char buf[48];
  const double s = static_cast<double>(t) / kSec;
  if (t == 0) return "0 s";
  if (t >= kSec) std::snprintf(buf, sizeof buf, "%.6g s", s);
  else if (t >= kMs) std::snprintf(buf, sizeof buf, "%.6g ms", s * 1e3);
  else if (t >= kUs) std::snprintf(buf, sizeof buf, "%.6g us", s * 1e6);
  else std::snprintf(buf, sizeof buf, "%.6g ns", s * 1e9);
  return buf;
}

namespace {

// "2.001665 s": an instant of the run, to the microsecond as the timeline prints it.
std::string instant(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f s", static_cast<double>(t) / kSec);
  return buf;
}

std::string times(std::uint64_t n) {
  return n == 1 ? "once" : std::to_string(n) + " times";
}

// "1 pulse", "3 pulses".
std::string plural(std::uint64_t n, const std::string& what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string count_text(const Expectation& x) {
  constexpr auto kAny = std::numeric_limits<std::uint64_t>::max();
  // Equal bounds are tested first, so 0 to 0 reads "never" and not "at most 0 times". 0 to 3 gives
  // "at most 3 times", and 1 with no upper limit "at least once".
  if (x.at_least == x.at_most) return x.at_least == 0 ? "never" : "exactly " + times(x.at_least);
  if (x.at_most == kAny) return "at least " + times(x.at_least);
  if (x.at_least == 0) return "at most " + times(x.at_most);
  return "between " + std::to_string(x.at_least) + " and " + std::to_string(x.at_most) + " times";
}

std::string window_text(const Expectation& x) { return x.window.empty() ? "over the whole run" : "in " + x.window; }

// Non-printing bytes of the firmware's text shown as \xNN, so that a result stays one line.
std::string printable(const std::string& s) {
  std::string out;
  // As unsigned char, a byte above 0x7F formats as two digits and not as a sign-extended int.
  // UTF-8 text is shown byte by byte: é becomes \xC3\xA9.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

bool counted(const Expectation& x, std::uint64_t n) { return n >= x.at_least && n <= x.at_most; }

}  // namespace

std::string Expectation::expected() const {
  switch (kind) {
    case ExpectKind::console:
      return "a console line matching /" + pattern + "/ " + count_text(*this) + " " + window_text(*this);
    case ExpectKind::period:
      return "every period of " + pin + " " + format_time(nominal) + " ± " + tolerance_text + " " + window_text(*this);
    case ExpectKind::pulse:
      return std::string("every ") + (high ? "high" : "low") + " pulse of " + pin + " " + format_time(nominal) +
             " ± " + tolerance_text + " " + window_text(*this);
    case ExpectKind::mode:
      return std::string("the chip in ") + mode_name(mode) +
             (at_least_for ? " for at least " + format_time(at_least_for) + " at a stretch" : "") + " " +
             window_text(*this);
    case ExpectKind::current: {
      std::vector<std::string> bounds;
      // Adds one phrase for a quantity that has a bound, of the form "charge above A and below B";
      // without bounds it adds nothing.
      const auto both = [&](const std::string& what, const std::optional<double>& lo, const std::optional<double>& hi,
                            std::string (*format)(double)) {
        if (!lo && !hi) return;
        std::string b = what;
        if (lo) b += " above " + format(*lo);
        if (lo && hi) b += " and";
        if (hi) b += " below " + format(*hi);
        bounds.push_back(b);
      };
      const std::string of = part == "total" ? "" : " of the " + part;
      both("average" + of + (part == "total" ? " supply current" : ""), above, below, format_amps);
      both("charge" + of, charge_above, charge_below, format_charge);
      both("energy" + of, energy_above, energy_below, format_energy);
      if (battery_life_above)
        bounds.push_back("a " + fmt("%g", capacity_mah) + " mAh battery lasting over " + format_hours(*battery_life_above));
      std::string text;
      for (std::size_t i = 0; i < bounds.size(); ++i) text += (i ? ", " : "") + bounds[i];
      return text + (each ? " in each occurrence of " + window : " " + window_text(*this));
    }
    case ExpectKind::backup:
      return "backup register " + std::to_string(reg) + " = " + std::to_string(value) + " at the end";
    case ExpectKind::variable:
      return "variable " + variable + " = " + std::to_string(value) + " at the end";
    case ExpectKind::spi:
      return "SPI command " + command + " " + count_text(*this) + " " + window_text(*this);
    case ExpectKind::guest_errors:
      return (at_least == 0 ? std::string("no guest error") : std::to_string(at_least) + " guest errors") + " " +
             window_text(*this);
    case ExpectKind::report:
      return "report " + report + " " + count_text(*this) + " " + window_text(*this);
  }
  return "";
}

// One expectation's state during the run.
class ExpectationChecker::Check {
 public:
  // Keeps a reference, so the Expectation must outlive the check and stay where it is. The tracker
  // is made here, before a subclass constructor body can hook into it.
  explicit Check(const Expectation& x) : x_(x) {
    if (x.events) window_ = std::make_unique<EventWindowTracker>(*x.events);
  }
  virtual ~Check() = default;
  // The window hears each event first, so that one opening on this event holds it.
  void hear(const Event& e) {
    if (window_) window_->event(e);
    event(e);
  }
  // Stays empty for the backup and variable checks, which read the machine at the end.
  virtual void event(const Event&) {}
  // What was measured, and whether it meets the expectation.
  virtual bool finish(Picos end, const Machine& m, std::string& measured) = 0;
  const Expectation& spec() const { return x_; }

 protected:
  // Both ends of a window of two times count as inside. For a window tied to events `t` is ignored
  // and the tracker's present state decides, which is why hear must update it first.
  bool inside(Picos t) const { return window_ ? window_->open() : t >= x_.from && t <= x_.to; }
  const Expectation& x_;
  std::unique_ptr<EventWindowTracker> window_;  // a window tied to events
};

namespace {

using Check = ExpectationChecker::Check;

class ConsoleCheck : public Check {
 public:
  explicit ConsoleCheck(const Expectation& x) : Check(x), re_(x.pattern, RE2::Quiet) {}
  void event(const Event& e) override {
    if (e.kind() != EventKind::uart || !inside(e.t)) return;
    // Counted before matching, so that a failure can tell a silent console from one whose lines
    // did not match, and can quote the last line.
    ++lines_;
    last_ = e.uart().text;
    if (!RE2::PartialMatch(e.uart().text, re_)) return;
    if (matches_++ == 0) {
      first_t_ = e.t;
      first_ = e.uart().text;
    }
  }
  bool finish(Picos, const Machine&, std::string& measured) override {
    if (matches_ == 0) {
      measured = "no matching line among " + std::to_string(lines_) + " console lines" +
                 (lines_ ? "; the last: \"" + printable(last_) + "\"" : "");
    } else {
      measured = plural(matches_, "matching line") + ", the first at " + instant(first_t_) + ": \"" +
                 printable(first_) + "\"";
    }
    return counted(x_, matches_);
  }

 private:
  RE2 re_;  // linear time whatever the pattern and the line
  std::uint64_t lines_ = 0, matches_ = 0;
  Picos first_t_ = 0;
  std::string first_, last_;
};

// Periods or pulses of a pin, each compared with the nominal length.
class PinTimingCheck : public Check {
 public:
  using Check::Check;
  void event(const Event& e) override {
    if (e.kind() != EventKind::pin || e.pin().pin != x_.pin || !inside(e.t)) return;
    edges_seen_ = true;
    const bool level = e.pin().level;
    if (x_.kind == ExpectKind::period) {
      if (!level) return;
      // The first rising edge only starts the clock. Edges at 0, 20 and 41 ms give periods of 20
      // and 21 ms; with 20ms and 1% (200us) the second is out, reported as starting at 20 ms.
      if (last_start_) measure(*last_start_, e.t - *last_start_);
      last_start_ = e.t;
    } else if (level == x_.high) {
      last_start_ = e.t;
    } else if (last_start_) {
      measure(*last_start_, e.t - *last_start_);
      // The start is cleared so that one pulse is measured once; a closing edge with no recorded
      // start is ignored.
      last_start_.reset();
    }
  }
  bool finish(Picos, const Machine&, std::string& measured) override {
    const char* what = x_.kind == ExpectKind::period ? "period" : "pulse";
    // A pin that gave nothing to measure fails, and the text says whether it had edges at all in
    // the window.
    if (n_ == 0) {
      measured = std::string("no whole ") + what + " of " + x_.pin +
                 (edges_seen_ ? "" : " (no edge)");
      return false;
    }
    measured = plural(n_, what) + " from " + format_time(min_) + " to " + format_time(max_);
    if (bad_) measured += "; the first out of tolerance at " + instant(bad_at_) + ": " + format_time(bad_length_);
    return bad_ == 0;
  }

 private:
  void measure(Picos start, Picos length) {
    // The first length is taken as it is: min_ starts at 0 and a plain minimum would stay there.
    min_ = n_ ? std::min(min_, length) : length;
    max_ = n_ ? std::max(max_, length) : length;
    ++n_;
    // Takes the smaller from the larger, so the difference is not negative. A length exactly at
    // the tolerance passes.
    const Picos diff = length > x_.nominal ? length - x_.nominal : x_.nominal - length;
    if (diff > x_.tolerance && bad_++ == 0) {
      bad_at_ = start;
      bad_length_ = length;
    }
  }
  std::optional<Picos> last_start_;
  bool edges_seen_ = false;
  std::uint64_t n_ = 0, bad_ = 0;
  Picos min_ = 0, max_ = 0, bad_at_ = 0, bad_length_ = 0;
};

// Stays of the chip in a mode that overlap the window, whole (a stay that started before
// the window counts for all its length).
class ModeCheck : public Check {
 public:
  using Check::Check;
  void event(const Event& e) override {
    if (e.kind() != EventKind::mode) return;
    // A mode event ends one stay and begins the next. Before the first event mode_ is empty and
    // close does nothing.
    close(e.t);
    mode_ = e.mode().mode;
    since_ = e.t;
  }
  bool finish(Picos end, const Machine&, std::string& measured) override {
    // The last stay has no event to end it; the end of the run does.
    close(end);
    mode_.reset();
    if (stays_ == 0) {
      measured = std::string("never in ") + mode_name(x_.mode) + " " + window_text(x_) + "; modes seen there:";
      for (std::size_t i = 0; i < seen_.size(); ++i)
        if (seen_[i]) measured += std::string(" ") + mode_name(static_cast<ChipMode>(i));
      return false;
    }
    measured = plural(stays_, "stay") + " in " + mode_name(x_.mode) +
               ", the longest " + format_time(longest_) + " from " + instant(longest_at_);
    return longest_ >= x_.at_least_for;
  }

 private:
  void close(Picos t) {
    if (!mode_) return;
    // With an open end the stay's own end serves as the limit, so the first test below cannot
    // reject it. For 5s..10s a stay from 3 to 6 s counts with its full 3 s, and one from 11 to 12
    // s is left out.
    const Picos to = x_.to == kNever ? t : x_.to;
    if (since_ > to || t < x_.from) return;  // outside the window
    // Noted before the mode is compared, so that a failure can list the modes the chip was in
    // instead.
    if (static_cast<std::size_t>(*mode_) < seen_.size()) seen_[static_cast<std::size_t>(*mode_)] = true;
    if (*mode_ != x_.mode) return;
    ++stays_;
    // The first stay is taken even at length 0, so that longest_at_ is its start and not the
    // initial 0.
    if (t - since_ > longest_ || stays_ == 1) {
      longest_ = t - since_;
      longest_at_ = since_;
    }
  }
  std::optional<ChipMode> mode_;
  Picos since_ = 0, longest_ = 0, longest_at_ = 0;
  std::uint64_t stays_ = 0;
  std::array<bool, 8> seen_{};
};

// The supply current over the window: its average, charge, energy and the life of a
// battery at its average, all together or for each occurrence of a window tied to events.
class PowerCheck : public Check {
 public:
  explicit PowerCheck(const Expectation& x) : Check(x), meter_({MeasureWindow{x.from, x.to, x.window}}) {
    // The callback holds `this`, so the check must not be moved or copied; make_check keeps it
    // behind a unique_ptr.
    if (window_) window_->on_occurrence = [this](const Occurrence& o) { occurrence(o); };
  }
  void event(const Event& e) override {
    // A tracker has had the event from hear and does its own measuring, so meter_ serves windows
    // of two times only.
    if (window_) return;
    if (e.kind() == EventKind::current) meter_.current(e.t, e.current().amps, e.current().sureness);
    if (e.kind() == EventKind::mode) meter_.mode(e.t, power_mode(e.mode().mode));
  }
  bool finish(Picos end, const Machine&, std::string& measured) override {
    // A run that stopped before the window fails here, so that no current measured cannot pass for
    // a current below the bound.
    if (!window_ && x_.from >= end) {
      measured = "the run ended at " + instant(end) + ", before the window";
      return false;
    }
    Currents charge;
    Picos time = 0;
    std::string where, label;
    std::uint64_t count = 1;
    if (window_) {
      const EventWindowMeasurement w = window_->finish(end);
      charge = w.charge;
      time = w.time;
      count = w.count;
      label = std::string(to_string(w.sureness));
      where = "over " + plural(w.count, "occurrence") + " of " + x_.window + (w.left_open ? " (" + std::to_string(w.left_open) +
                                                                                     " cut off by the end)" : "");
      // No whole occurrence is a failure too, since a figure of 0 would satisfy an upper bound.
      if (w.count == 0) {
        measured = "no whole occurrence of " + x_.window +
                   (w.left_open ? " (" + std::to_string(w.left_open) + " cut off by the end of the run)" : "");
        return false;
      }
    } else {
      const WindowMeasurement w = meter_.finish(end).windows.at(0);
      charge = w.charge;
      time = w.to - w.from;
      label = std::string(to_string(w.sureness));
      where = "from " + instant(w.from) + " to " + instant(w.to);
      // A window of two times counts as one occurrence, so 'each' works on it through the same
      // path.
      occurrence({w.from, w.to, w.charge});
    }
    const Figures all = figures(charge, time);
    measured = describe(all) + " " + (x_.each ? "together " : "") + where + " (figures: " + label + ")";
    // Without 'each' the pooled figures decide. Occurrences of 1 mC and 3 mC, 1 s long each,
    // average 2 mA together and pass average_below = "2.5mA"; with 'each' the second, at 3 mA,
    // fails.
    if (!x_.each) return !fails(all);
    measured = std::to_string(count - bad_) + " of " + plural(count, "occurrence") + " within bounds; " + measured;
    if (bad_) measured += "; the first out of bounds from " + instant(bad_from_) + " to " + instant(bad_to_) + ": " + bad_what_;
    return bad_ == 0;
  }

 private:
  struct Figures {
    double average, charge;  // of the part: amps, coulombs
  };
  Figures figures(const Currents& q, Picos time) const {
    const double c = x_.part == "chip"          ? q.chip
                     : x_.part == "transceiver" ? q.transceiver
                     : x_.part == "led"         ? q.led
                                                : q.total();
    // Coulombs over seconds: 6 mC in 2 s is 3 mA. A stretch of no length gives an average of 0 and
    // avoids the division.
    return {time > 0 ? c / (static_cast<double>(time) / static_cast<double>(kSec)) : 0.0, c};
  }
  bool fails(const Figures& f) const {
    const double energy = f.charge * kSupplyVolts;
    const double life = x_.battery_life_above ? battery_life_hours(x_.capacity_mah, f.average) : 0;
    // A bound is tested as the negation of meeting it, so a value equal to the bound fails and so
    // does a NaN. A bound that is not set takes no part.
    return (x_.below && !(f.average < *x_.below)) || (x_.above && !(f.average > *x_.above)) ||
           (x_.charge_below && !(f.charge < *x_.charge_below)) || (x_.charge_above && !(f.charge > *x_.charge_above)) ||
           (x_.energy_below && !(energy < *x_.energy_below)) || (x_.energy_above && !(energy > *x_.energy_above)) ||
           (x_.battery_life_above && !(life > *x_.battery_life_above));
  }
  // The figures the entry bounds.
  std::string describe(const Figures& f) const {
    std::vector<std::string> parts;
    if (x_.below || x_.above) parts.push_back("average " + format_amps(f.average));
    if (x_.charge_below || x_.charge_above) parts.push_back("charge " + format_charge(f.charge));
    if (x_.energy_below || x_.energy_above) parts.push_back("energy " + format_energy(f.charge * kSupplyVolts));
    if (x_.battery_life_above)
      parts.push_back("battery life " + format_hours(battery_life_hours(x_.capacity_mah, f.average)) + " (average " +
                      format_amps(f.average) + ")");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
  }
  void occurrence(const Occurrence& o) {
    if (!x_.each) return;
    const Figures f = figures(o.charge, o.to - o.from);
    // bad_++ is reached only by a failing occurrence: it counts them all, while the lines below
    // keep just the first.
    if (!fails(f) || bad_++) return;
    bad_from_ = o.from;
    bad_to_ = o.to;
    bad_what_ = describe(f);
  }
  CurrentMeter meter_;
  std::uint64_t bad_ = 0;
  Picos bad_from_ = 0, bad_to_ = 0;
  std::string bad_what_;
};

class BackupCheck : public Check {
 public:
  using Check::Check;
  bool finish(Picos, const Machine& m, std::string& measured) override {
    // The index relies on the reader's limit of 0 to 31.
    const std::uint32_t v = m.backup_registers()[x_.reg];
    measured = "backup register " + std::to_string(x_.reg) + " = " + std::to_string(v) + " (" + hex(v) + ")";
    return v == static_cast<std::uint32_t>(x_.value);
  }
};

class VariableCheck : public Check {
 public:
  using Check::Check;
  bool finish(Picos, const Machine& m, std::string& measured) override {
    const Symbol* s = m.image().find(x_.variable);
    if (!s || s->kind != Symbol::Kind::Object) {
      measured = "no variable " + x_.variable + " in the image running at the end";
      return false;
    }
    if (s->size != 1 && s->size != 2 && s->size != 4) {
      measured = x_.variable + " has " + std::to_string(s->size) + " bytes, not a number of 1, 2 or 4";
      return false;
    }
    // 1 byte gives 0xFF and 2 bytes 0xFFFF. Size 4 is apart because shifting a 32-bit value by 32
    // is undefined.
    const std::uint32_t mask = s->size == 4 ? 0xFFFFFFFFu : (1u << (8 * s->size)) - 1;
    const std::uint32_t v = static_cast<std::uint32_t>(m.variable(x_.variable)) & mask;
    measured = x_.variable + " = " + std::to_string(v) + " (" + hex(v) + ")";
    // The expected value is cut to the same width, so value = -1 matches a one-byte 0xFF, which
    // the text shows as 255.
    return v == (static_cast<std::uint32_t>(x_.value) & mask);
  }
};

// Counts events: console-like checks on SPI command bytes and on guest errors. A folded
// run of identical events counts for each of its repeats.
class CountCheck : public Check {
 public:
  using Check::Check;
  void event(const Event& e) override {
    if (!inside(e.t) || !matches(e)) return;
    if (n_ == 0) {
      first_t_ = e.t;
      first_ = describe(e);
    }
    if (e.kind() != EventKind::diag) {
      n_ += e.repeat;
      return;
    }
    // A report's summary at the end of the run counts all its tellings, the first
    // telling (already counted) included.
    std::uint64_t& counted = per_report_[e.diag().text + '@' + std::to_string(e.diag().pc)];
    // A summary's repeat is a total: after one telling, a summary of 5 adds 4 and makes 5. If it
    // is not above what was counted it adds 0, as the unsigned subtraction would wrap.
    const std::uint64_t add = e.diag().summary ? (e.repeat > counted ? e.repeat - counted : 0) : e.repeat;
    counted += add;
    n_ += add;
  }
  bool finish(Picos, const Machine&, std::string& measured) override {
    const char* what = x_.kind == ExpectKind::spi ? "window" : x_.kind == ExpectKind::report ? "report" : "guest error";
    measured = n_ == 0 ? std::string("none") : plural(n_, what) + ", the first at " + instant(first_t_) + ": " + first_;
    return counted(x_, n_);
  }

 private:
  bool matches(const Event& e) const {
    // An empty MOSI is ruled out before its first byte is read. For a report the identifier
    // decides whatever the level; for guest errors the level decides.
    if (x_.kind == ExpectKind::spi)
      return e.kind() == EventKind::spi && !e.spi().mosi.empty() && (e.spi().mosi[0] & x_.opcode_mask) == x_.opcode;
    if (x_.kind == ExpectKind::report) return e.kind() == EventKind::diag && e.diag().id == x_.report;
    return e.kind() == EventKind::diag && e.diag().level == DiagLevel::GuestError;
  }
  static std::string describe(const Event& e) {
    if (e.kind() == EventKind::diag) return printable(e.diag().text) + " (in " + e.diag().symbol + ")";
    std::string bytes;
    for (std::size_t i = 0; i < e.spi().mosi.size() && i < 8; ++i) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02X", e.spi().mosi[i]);
      bytes += (i ? " " : "") + std::string(buf);
    }
    return "MOSI " + bytes + (e.spi().mosi.size() > 8 ? " ..." : "");
  }
  std::uint64_t n_ = 0;
  Picos first_t_ = 0;
  std::string first_;
  std::map<std::string, std::uint64_t> per_report_;
};

std::unique_ptr<Check> make_check(const Expectation& x) {
  switch (x.kind) {
    case ExpectKind::console: return std::make_unique<ConsoleCheck>(x);
    case ExpectKind::period:
    case ExpectKind::pulse: return std::make_unique<PinTimingCheck>(x);
    case ExpectKind::mode: return std::make_unique<ModeCheck>(x);
    case ExpectKind::current: return std::make_unique<PowerCheck>(x);
    case ExpectKind::backup: return std::make_unique<BackupCheck>(x);
    case ExpectKind::variable: return std::make_unique<VariableCheck>(x);
    case ExpectKind::spi:
    case ExpectKind::guest_errors:
    case ExpectKind::report: return std::make_unique<CountCheck>(x);
  }
  // Throws instead of returning null because the checker calls its checks without testing the
  // pointers.
  throw std::logic_error("unknown expectation kind");
}

}  // namespace

ExpectationChecker::ExpectationChecker(const std::vector<Expectation>& expectations) : expectations_(expectations) {
  // The checks refer to the elements of expectations_, so that vector must not grow or be replaced
  // while they live.
  for (const auto& x : expectations_) checks_.push_back(make_check(x));
}

// Defined here, where Check is complete, because destroying the unique_ptrs needs the full type.
ExpectationChecker::~ExpectationChecker() = default;

void ExpectationChecker::event(const Event& e) {
  for (auto& c : checks_) c->hear(e);
}

std::vector<ExpectationResult> ExpectationChecker::finish(Picos end, const Machine& m) {
  std::vector<ExpectationResult> out;
  for (auto& c : checks_) {
    ExpectationResult r;
    r.name = c->spec().name.empty() ? c->spec().expected() : c->spec().name;
    r.line = c->spec().line;
    // An event window has no fixed times, so from and to keep the result's defaults; write_junit
    // picks log lines by them.
    if (!c->spec().events) {
      r.from = c->spec().from;
      r.to = c->spec().to;
    }
    r.expected = c->spec().expected();
    r.passed = c->finish(end, m, r.measured);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace bench
