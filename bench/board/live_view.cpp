/*
 * Paces simulated time against a wall clock and turns the state of the board into one line of
 * text. run_paced() works only through its clock and hooks, so it knows nothing of the display.
 * LiveMonitor gathers pin edges and console text from the machine's log as they occur; state()
 * joins them with values read from the machine at the time of the call, and live_line() formats
 * the result, measuring widths in characters rather than bytes.
 */
#include "board/live_view.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "board/terminal.h"

namespace bench {

Picos SteadyWallClock::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<Picos>(ns.count()) * kNs;
}

void SteadyWallClock::sleep_until(Picos t) {
  const Picos d = t - now();
  if (d > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(d / kNs));
}

PaceResult run_paced(WallClock& clock, Picos from, Picos end, const PaceHooks& hooks, PaceSettings s) {
  const Picos wall0 = clock.now();
  PaceResult r{PaceEnd::reached, from, 0};
  bool viewed = false;
  Picos last_view = 0;
  const auto refresh = [&](bool always) {
    if (!hooks.view) return;
    const Picos w = clock.now();
    if (!always && viewed && w - last_view < s.view_period) return;
    viewed = true;
    last_view = w;
    hooks.view(r.board, r.late);
  };

  refresh(true);
  while (r.board < end) {
    const Picos target = end - r.board > s.slice ? r.board + s.slice : end;
    // The wall time at which board time `target` is due.
    const Picos due = wall0 + (target - from) + r.late;
    // With 5 ms slices and 50 ms catch_up, a slice due at 5 ms but reached at 65 ms adds 60 ms to
    // late, and the next is due at 70 ms. Reached at 35 ms, it adds nothing, and the next slices
    // run without sleeping until the board has caught up.
    const Picos w = clock.now();
    if (w < due)
      clock.sleep_until(due);
    else if (w - due > s.catch_up)
      r.late += w - due;
    // On a stop, r.board keeps the end of the last completed slice.
    if (!hooks.run_until(target)) {
      r.end = PaceEnd::board_stopped;
      break;
    }
    r.board = target;
    if (hooks.between_slices && !hooks.between_slices()) {
      r.end = PaceEnd::quit;
      break;
    }
    refresh(false);
  }
  // Forced, so the final state is shown even within view_period of the last refresh.
  refresh(true);
  return r;
}

void PinWatch::edge(Picos t, bool level) {
  last_edge_ = t;
  if (level) rising_.push_back(t);
  while (!rising_.empty() && rising_.front() < t - window_) rising_.pop_front();
}

ProbeReading PinWatch::at(Picos now, bool level) const {
  // at() is const, so edges that aged out since the last edge() are skipped here, not erased.
  std::size_t first = 0;
  while (first < rising_.size() && rising_[first] < now - window_) ++first;
  const std::size_t n = rising_.size() - first;
  if (n >= 3) {
    // n edges span n - 1 periods: rises at 0, 10 and 20 ms give 10 ms, or 100 Hz. If the last edge
    // was at 20 ms, the reading falls back to the level after 40 ms.
    const Picos period = (rising_.back() - rising_[first]) / static_cast<Picos>(n - 1);
    if (period > 0 && now - last_edge_ <= 2 * period)
      return {ProbeReading::Kind::toggling, static_cast<double>(kSec) / static_cast<double>(period)};
  }
  return {level ? ProbeReading::Kind::high : ProbeReading::Kind::low, 0.0};
}

std::string format_current(double amps) {
  char buf[32];
  // The µA literal is split before its A, which would otherwise be read as another digit of the
  // hex escape.
  if (amps >= 1e-3)
    std::snprintf(buf, sizeof buf, "%.2f mA", amps * 1e3);
  else if (amps >= 1e-6)
    std::snprintf(buf, sizeof buf, "%.1f \xC2\xB5" "A", amps * 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.0f nA", amps * 1e9);
  return buf;
}

namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so µ (C2 B5) counts once.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t columns(const std::string& s) {
  std::size_t n = 0;
  for (char c : s)
    if (!continuation(c)) ++n;
  return n;
}

// Byte offset of the first `cols` columns of `s`.
std::size_t offset_of_column(const std::string& s, std::size_t cols) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    // Stops on a character's first byte, so a cut here never splits one.
    if (!continuation(s[i]) && seen++ == cols) break;
  }
  return i;
}

std::string pad_right(std::string s, std::size_t cols) {
  const std::size_t n = columns(s);
  if (n < cols) s.append(cols - n, ' ');
  return s;
}

std::string pad_left(const std::string& s, std::size_t cols) {
  const std::size_t n = columns(s);
  return n < cols ? std::string(cols - n, ' ') + s : s;
}

constexpr const char* kEllipsis = "\xE2\x80\xA6";

// Cuts out the middle of a line too long for `cols`: both its start and its end
// ("... [2E] OK") say something.
std::string fit_middle(const std::string& s, std::size_t cols) {
  const std::size_t n = columns(s);
  if (n <= cols) return s;
  if (cols == 0) return "";
  // One column goes to the ellipsis, and an odd remainder favours the head: 10 columns keep 5 at
  // the start and 4 at the end.
  const std::size_t head = (cols - 1) / 2 + (cols - 1) % 2, tail = cols - 1 - head;
  return s.substr(0, offset_of_column(s, head)) + kEllipsis + s.substr(offset_of_column(s, n - tail));
}

std::string seconds(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(t) / static_cast<double>(kSec));
  return buf;
}

std::string probe_text(const ProbeReading& p) {
  switch (p.kind) {
    case ProbeReading::Kind::low: return "low";
    case ProbeReading::Kind::high: return "high";
    case ProbeReading::Kind::toggling: break;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f Hz", p.hz);
  return buf;
}

}  // namespace

std::string live_line(const LiveState& s, std::size_t width) {
  std::string line = pad_left(seconds(s.t), 10);
  if (s.late > 0) line += " (" + seconds(s.late) + " late)";
  line += std::string("  LED ") + (s.led ? "on " : "off");
  line += "  PC10 " + pad_right(probe_text(s.clock_monitor), 9);
  line += "  " + pad_right(mode_name(s.mode), 8);
  line += "  " + pad_left(format_current(s.amps), 8);
  // Eight blanks match the width of the button text, so the console text does not shift.
  line += s.button_pressed ? "  button" : "        ";
  if (!s.console.empty()) {
    std::string text = s.console;
    for (char& c : text)
      if (c == '\t') c = ' ';
    const std::size_t used = columns(line) + 4;
    if (used < width) line += "  \xE2\x80\xBA " + fit_middle(text, width - used);
  }
  return columns(line) <= width ? line : line.substr(0, offset_of_column(line, width));
}

LiveMonitor::LiveMonitor(Machine& m) : m_(m), seen_(std::make_shared<Seen>()) {
  if (!m.terminal().lines().empty()) seen_->console = m.terminal().lines().back().text;
  // The callback holds the shared record and not this, so it stays valid after the monitor is
  // gone.
  m.log().subscribe([seen = seen_](const Event& e) {
    if (e.kind() == EventKind::pin) {
      if (e.pin().pin == "PC10") seen->clock_monitor.edge(e.t, e.pin().level);
    } else if (e.kind() == EventKind::uart) {
      seen->console = e.uart().text;
    }
  });
}

LiveState LiveMonitor::state(Picos late) const {
  LiveState s;
  s.t = m_.now();
  s.late = late;
  s.led = m_.pin('B', 13);
  // PC13 reads low while the button is down.
  s.button_pressed = !m_.pin('C', 13);
  s.clock_monitor = seen_->clock_monitor.at(s.t, m_.pin('C', 10));
  s.mode = m_.mode();
  s.amps = m_.current().at(s.t).total();
  s.console = seen_->console;
  return s;
}

}  // namespace bench
