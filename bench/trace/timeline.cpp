#include "trace/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "trace/measure.h"

namespace bench {

namespace {

struct Line {
  Picos t;
  int order;  // keeps lines of the same time in the order they were produced
  std::string text;
};

double seconds(Picos t) { return static_cast<double>(t) / static_cast<double>(kSec); }
double millis(Picos t) { return static_cast<double>(t) / static_cast<double>(kMs); }

std::string fmt(const char* f, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}

std::string mhz(std::uint64_t hz) { return fmt("%.3f MHz", static_cast<double>(hz) / 1e6); }

class Builder {
 public:
  void add(Picos t, std::string text) { lines_.push_back({t, static_cast<int>(lines_.size()), std::move(text)}); }
  void print(std::ostream& out) {
    std::stable_sort(lines_.begin(), lines_.end(), [](const Line& a, const Line& b) { return a.t < b.t; });
    for (const auto& l : lines_) out << fmt("%12.6f s  ", seconds(l.t)) << l.text << '\n';
  }

 private:
  std::vector<Line> lines_;
};

// LED flashes: a run of flashes of the same length at a steady period is one line.
void led_flashes(const EventLog& log, Picos end, Builder& b) {
  const auto p = pulses(log, "PB13");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = i + 1;
    if (p[i].length != kNever) {
      while (j < p.size() && p[j].length != kNever && std::llabs(p[j].length - p[i].length) < 100 * kUs &&
             (j == i + 1 || std::llabs((p[j].start - p[j - 1].start) - (p[i + 1].start - p[i].start)) < 5 * kMs))
        ++j;
    }
    const size_t n = j - i;
    if (p[i].length == kNever) {
      b.add(p[i].start, "LED on (still lit at " + fmt("%.3f s", seconds(end)) + ")");
    } else if (n == 1) {
      b.add(p[i].start, "LED flash " + fmt("%.1f ms", millis(p[i].length)));
    } else {
      const double period = seconds(p[i + 1].start - p[i].start);
      b.add(p[i].start, "LED flashes " + fmt("%.1f ms", millis(p[i].length)) + " every " + fmt("%.3f s", period) +
                            ", " + std::to_string(n) + " flashes up to " + fmt("%.3f s", seconds(p[j - 1].start)));
    }
    i = j;
  }
}

// Clock-monitor bursts: toggling with no gap longer than 30 ms is one burst.
void clock_monitor(const EventLog& log, Picos end, Builder& b) {
  const auto e = edges(log, "PC10");
  size_t i = 0;
  while (i < e.size()) {
    size_t j = i + 1;
    while (j < e.size() && e[j].t - e[j - 1].t <= 30 * kMs) ++j;
    if (j - i >= 4) {
      const auto f = frequency_hz(log, "PC10", e[i].t, e[j - 1].t + 1);
      const Picos stop = e[j - 1].t;
      std::string text = "clock monitor toggling";
      if (f) text += fmt(" at %.2f Hz", *f);
      text += ", " + std::to_string((j - i) / 2) + " periods, ";
      text += end - stop > 30 * kMs ? "stops at " + fmt("%.3f s", seconds(stop)) : "still running";
      b.add(e[i].t, text);
    }
    i = j;
  }
}

// Low-power modes: Sleep between interrupts is grouped; Stop and Shutdown are shown
// with their duration.
void modes(const EventLog& log, Picos end, Builder& b) {
  const auto iv = low_power_intervals(log);
  size_t i = 0;
  while (i < iv.size()) {
    const auto& m = iv[i];
    if (m.mode == "sleep") {
      size_t j = i + 1;
      while (j < iv.size() && iv[j].mode == "sleep" && iv[j].start - iv[j - 1].end < 50 * kMs) ++j;
      const Picos last = iv[j - 1].end == kNever ? end : iv[j - 1].end;
      b.add(m.start, "Sleep mode between interrupts, " + std::to_string(j - i) + " wake-ups, until " +
                         fmt("%.3f s", seconds(last)));
      i = j;
      continue;
    }
    if (m.mode == "off" || m.mode == "lockup") {
      b.add(m.start, m.mode == "off" ? "chip off (reset held or supply cut)" : "core locked up");
    } else {
      std::string text = m.mode + " entered";
      if (m.end != kNever) text += ", left after " + fmt("%.6f s", seconds(m.end - m.start));
      b.add(m.start, text);
    }
    ++i;
  }
}

// SPI windows close together form one burst.
void spi_bursts(const EventLog& log, Builder& b) {
  // A CSN pulse with no clock on it (a pin set up and left alone) is not a transaction.
  std::vector<Event> w;
  for (const auto& e : events_of(log, EventKind::spi))
    if (!e.spi().mosi.empty()) w.push_back(e);
  size_t i = 0;
  while (i < w.size()) {
    size_t j = i + 1;
    while (j < w.size() && w[j].t - w[j - 1].t < 5 * kMs) ++j;
    long n = 0;
    for (size_t k = i; k < j; ++k) n += static_cast<long>(w[k].repeat);
    const Picos last = w[j - 1].last_t;
    b.add(w[i].t, "SPI: " + std::to_string(n) + " transaction" + (n == 1 ? "" : "s") + " until " +
                      fmt("%.6f s", seconds(last)));
    i = j;
  }
}

// Radio: the attempts of one payload form one line.
void radio(const EventLog& log, Builder& b) {
  const auto r = events_of(log, EventKind::radio);
  size_t i = 0;
  while (i < r.size()) {
    size_t j = i + 1;
    while (j < r.size() && r[j].radio().payload == r[i].radio().payload && r[j].radio().attempt > r[j - 1].radio().attempt)
      ++j;
    const bool acked = r[j - 1].radio().acked;
    const std::string& payload = r[i].radio().payload;
    std::string what = "radio: " + std::to_string(payload.size() / 2) + "-byte frame";
    // The firmware's frame carries the experiment in byte 19 and the counter in byte 21.
    if (payload.size() == 64)
      what += " (experiment " + std::to_string(std::stoi(payload.substr(38, 2), nullptr, 16)) + ", counter " +
              std::to_string(std::stoi(payload.substr(42, 2), nullptr, 16)) + ")";
    b.add(r[i].t, what + ", " + std::to_string(j - i) + " attempt" + (j - i == 1 ? "" : "s") +
                      (acked ? ", acknowledged" : ", not acknowledged"));
    i = j;
  }
}

}  // namespace

void print_timeline(const EventLog& log, Picos end, std::ostream& out) {
  Builder b;
  for (const auto& e : log.events()) {
    if (e.kind() == EventKind::reset) {
      b.add(e.t, "reset (" + e.reset().cause + ")");
    } else if (e.kind() == EventKind::clock) {
      const ClockEvent& c = e.clock();
      b.add(e.t, "clock: SYSCLK " + mhz(c.sysclk_hz) + " from " + c.source +
                     (c.msi_pll_mode ? " (locked to the LSE)" : "") + ", range " + std::to_string(c.vos_range) +
                     ", " + std::to_string(c.flash_ws) + " flash wait states");
    } else if (e.kind() == EventKind::backup) {
      b.add(e.t, "backup register " + std::to_string(e.backup().reg) + " <- " + std::to_string(e.backup().value));
    } else if (e.kind() == EventKind::uart) {
      b.add(e.t, "console: " + e.uart().text);
    } else if (e.kind() == EventKind::diag && e.diag().level != DiagLevel::Notice) {
      b.add(e.t, std::string("!! ") + diag_level_name(e.diag().level) + ": " + e.diag().text + " in " + e.diag().symbol);
    }
  }
  led_flashes(log, end, b);
  clock_monitor(log, end, b);
  modes(log, end, b);
  spi_bursts(log, b);
  radio(log, b);
  b.print(out);
}

}  // namespace bench
