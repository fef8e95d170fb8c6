/*
 * Writes steps of supply current as CSV rows, either from a finished span cut to a window or one
 * by one as they arrive. The writer holds the newest step back until time moves on, since a step
 * at the same time may still replace it, so finish() is needed to get the last one out. Both ways
 * share row(), which keeps times and amounts in one format.
 */
#include "trace/current_csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace bench {

namespace {

std::string amps_text(double a) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, a);
  return std::string(buf, r.ptr);
}

// Components are whole picoamps; rounding their double sum to picoamps gives the exact total.
double total_of(const Currents& c) { return static_cast<double>(std::llround(c.total() * 1e12)) / 1e12; }

void row(std::ostream& out, Picos t, const CurrentStep& s) {
  out << seconds_text(t) << ',' << amps_text(s.amps.chip) << ',' << amps_text(s.amps.transceiver) << ','
      << amps_text(s.amps.led) << ',' << amps_text(total_of(s.amps)) << ',' << to_string(s.sureness) << '\n';
}

bool same_draw(const CurrentStep& a, const CurrentStep& b) { return a.amps == b.amps && a.sureness == b.sureness; }

}  // namespace

CurrentCsvWriter::CurrentCsvWriter(std::ostream& out) : out_(out) {
  out_ << "time_s,chip_A,transceiver_A,led_A,total_A,sureness\n";
}

void CurrentCsvWriter::step(const CurrentStep& s) {
  if (pending_ && s.t > pending_->t) {
    // Compares with the last row written, not the last step seen: with equal sureness, 1 mA at 0
    // s, then 2 mA and 1 mA both at 5 s, adds no row at 5 s.
    if (!written_ || !same_draw(*written_, *pending_)) {
      row(out_, pending_->t, *pending_);
      written_ = pending_;
    }
  }
  pending_ = s;
}

void CurrentCsvWriter::finish(Picos end) {
  step({end, {}, Sureness::confirmed});  // writes the pending step
  if (written_) row(out_, end, *written_);
  pending_.reset();
}

std::string seconds_text(Picos t) {
  const bool negative = t < 0;
  const unsigned __int128 mag = negative ? -static_cast<__int128>(t) : t;
  std::string frac = std::to_string(static_cast<std::uint64_t>(mag % kSec));
  // 2.05 s leaves 50000000000 ps, 11 digits; padding to 12 keeps the leading zero, and trimming
  // then gives "05".
  frac.insert(0, 12 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string s = (negative ? "-" : "") + std::to_string(static_cast<std::uint64_t>(mag / kSec));
  return frac.empty() ? s : s + "." + frac;
}

void write_current_csv(std::ostream& out, std::span<const CurrentStep> steps, Picos from, Picos to) {
  out << "time_s,chip_A,transceiver_A,led_A,total_A,sureness\n";
  if (steps.empty() || to <= from) return;
  // The step holding at `from` (or the first one, if the stream starts later).
  auto it = std::upper_bound(steps.begin(), steps.end(), from, [](Picos v, const CurrentStep& s) { return v < s.t; });
  // upper_bound finds the first step after `from`, so the step before it is the one in force
  // there.
  if (it != steps.begin()) --it;
  if (it->t >= to) return;
  row(out, std::max(from, it->t), *it);
  const CurrentStep* last = &*it;
  for (++it; it != steps.end() && it->t < to; ++it) {
    row(out, it->t, *it);
    last = &*it;
  }
  if (to != kNever) row(out, to, *last);
}

}  // namespace bench
