// Checks whose failures a person can act on without opening the test: times in seconds
// or milliseconds, "the Stop never ended" instead of a sentinel, the first unexpected
// item of a list that should be empty, the first chip-select window that differs.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "radio/nrf24.h"
#include "sim/time.h"
#include "trace/json_report.h"
#include "trace/measure.h"

namespace bench {
// Transceiver states print as their names ("power_down"), not as a byte.
inline void PrintTo(Nrf24::State st, std::ostream* os) { *os << to_string(st); }
}  // namespace bench

namespace bench::test {

// An instant of the run as the timeline prints it: "2.001665 s".
inline std::string instant(Picos t) {
  if (t == kNever) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f s", static_cast<double>(t) / kSec);
  return buf;
}

// A duration in the unit a person would read it in: "7.998421 s", "10.047 ms", "65.2 us".
inline std::string duration(Picos d) {
  if (d == kNever) return "for ever";
  char buf[32];
  const double s = static_cast<double>(d) / kSec;
  if (std::fabs(s) >= 1.0) std::snprintf(buf, sizeof buf, "%.6f s", s);
  else if (std::fabs(s) >= 1e-3) std::snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
  else std::snprintf(buf, sizeof buf, "%.3f us", s * 1e6);
  return buf;
}

// `what` ("the Stop", "the LED flash") began at `start` and ended at `end` (kNever: it did
// not end in the run), and must have lasted from `shortest` to `longest`.
inline ::testing::AssertionResult lasted_between(const std::string& what, Picos start, Picos end, Picos shortest,
                                                 Picos longest) {
  if (end == kNever)
    return ::testing::AssertionFailure() << what << " never ended (it began at " << instant(start) << ", expected to last "
                                         << duration(shortest) << " to " << duration(longest) << ")";
  const Picos d = end - start;
  if (d < shortest || d > longest)
    return ::testing::AssertionFailure() << what << " lasted " << duration(d) << " (from " << instant(start) << " to "
                                         << instant(end) << "), expected " << duration(shortest) << " to "
                                         << duration(longest);
  return ::testing::AssertionSuccess();
}

// `what` happened at `t` (kNever: it did not happen), which must lie from `earliest` to
// `latest`.
inline ::testing::AssertionResult happened_between(const std::string& what, Picos t, Picos earliest, Picos latest) {
  if (t == kNever)
    return ::testing::AssertionFailure() << what << " never happened (expected from " << instant(earliest) << " to "
                                         << instant(latest) << ")";
  if (t < earliest || t > latest)
    return ::testing::AssertionFailure() << what << " at " << instant(t) << ", expected from " << instant(earliest)
                                         << " to " << instant(latest);
  return ::testing::AssertionSuccess();
}

// The same, around an expected length in seconds (the tick's length times a count, say).
inline ::testing::AssertionResult lasted_about(const std::string& what, Picos start, Picos end, double seconds,
                                               double tolerance_s) {
  const auto picos = [](double s) { return static_cast<Picos>(std::llround(s * kSec)); };
  return lasted_between(what, start, end, picos(seconds - tolerance_s), picos(seconds + tolerance_s));
}

// A pulse on a pin (an LED flash) against its expected length.
inline ::testing::AssertionResult lasted_about(const std::string& what, const Pulse& p, double seconds,
                                               double tolerance_s) {
  return lasted_about(what, p.start, p.length == kNever ? kNever : p.start + p.length, seconds, tolerance_s);
}

// One line for an item found where none was expected.
inline std::string describe(const Event& e) { return event_json(e).dump(); }
inline std::string describe(const Interval& i) {
  return i.mode + " from " + instant(i.start) + (i.end == kNever ? " to the end of the run" : " to " + instant(i.end));
}
inline std::string describe(const Edge& e) { return std::string(e.level ? "rise" : "fall") + " at " + instant(e.t); }
inline std::string describe(const std::pair<int, std::uint32_t>& w) {
  return "backup register " + std::to_string(w.first) + " = " + std::to_string(w.second);
}
inline std::string describe(const Pulse& p) {
  return "a pulse from " + instant(p.start) + (p.length == kNever ? " to the end of the run" : " lasting " + duration(p.length));
}
inline std::string describe(const std::string& text) { return "\"" + text + "\""; }
inline std::string describe(int n) { return std::to_string(n); }
inline std::string describe(std::uint8_t b) { return std::to_string(b); }

// A list that must be empty: on failure, how many items and the first of them.
template <class T>
::testing::AssertionResult none(const std::vector<T>& found) {
  if (found.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << found.size() << (found.size() == 1 ? " item" : " items")
                                       << " where none was expected, the first: " << describe(found.front());
}

// A chip-select window as a logic analyser decodes it: when CSN went back high, and the
// MOSI bytes in hex ("20 0A").
struct Window {
  Picos end;
  std::string mosi;
};

// Windows seen against the windows expected, one by one: the first that differs with its
// index, time and bytes, or the first missing or extra one.
inline ::testing::AssertionResult same_windows(const std::vector<Window>& seen, const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < seen.size() && i < expected.size(); ++i)
    if (seen[i].mosi != expected[i])
      return ::testing::AssertionFailure() << "window " << i << " (ended at " << instant(seen[i].end) << "): expected \""
                                           << expected[i] << "\", saw \"" << seen[i].mosi << "\"";
  if (seen.size() < expected.size())
    return ::testing::AssertionFailure() << seen.size() << " windows where " << expected.size()
                                         << " were expected; the first missing: window " << seen.size() << " \""
                                         << expected[seen.size()] << "\"";
  if (seen.size() > expected.size())
    return ::testing::AssertionFailure() << seen.size() << " windows where " << expected.size()
                                         << " were expected; the first extra: window " << expected.size() << " at "
                                         << instant(seen[expected.size()].end) << " \"" << seen[expected.size()].mosi
                                         << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace bench::test
