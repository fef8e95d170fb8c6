#include "trace/timeline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/format.h"

namespace bench {

namespace {

// Events may come a little out of time order (a model reports at its own pace): lines
// this far behind the latest event are final.
constexpr Picos kSettle = 1 * kSec;
// The longest a group stays open before it is written as it stands, and the most lines
// held back behind open groups: what bounds both the wait for a line and the memory.
constexpr Picos kLongestHold = 60 * kSec;
constexpr std::size_t kMostHeldLines = 10'000;

double millis(Picos t) { return static_cast<double>(t) / static_cast<double>(kMs); }

std::string mhz(std::uint64_t hz) { return fmt("%.3f MHz", static_cast<double>(hz) / 1e6); }

}  // namespace

void TimelinePrinter::add(Picos t, Order order, std::string text) {
  lines_.emplace(std::make_tuple(t, static_cast<int>(order), seq_++), std::move(text));
}

void TimelinePrinter::release(Picos before) {
  auto it = lines_.begin();
  for (; it != lines_.end() && std::get<0>(it->first) < before; ++it)
    out_ << fmt("%12.6f s  ", seconds(std::get<0>(it->first))) << it->second << '\n';
  lines_.erase(lines_.begin(), it);
}

Picos TimelinePrinter::open_since() const {
  Picos t = kNever;
  if (led_rise_) t = std::min(t, *led_rise_);
  if (flashes_) t = std::min(t, flashes_->first);
  if (burst_) t = std::min(t, burst_->first);
  if (low_ && !low_->told) t = std::min(t, low_->start);
  if (sleeps_) t = std::min(t, sleeps_->first);
  if (spi_) t = std::min(t, spi_->first);
  if (frame_) t = std::min(t, frame_->first);
  return t;
}

void TimelinePrinter::event(const Event& e) {
  latest_ = std::max(latest_, e.t);
  close_gaps(e.t);
  switch (e.kind()) {
    case EventKind::reset:
      add(e.t, kSingle, "reset (" + e.reset().cause + ")");
      chip_stopped();
      mode_change(e.t, std::nullopt);
      break;
    case EventKind::clock: {
      const ClockEvent& c = e.clock();
      // The MSI stays locked through a Stop exit on HSI16; only a SYSCLK from it is locked.
      const bool locked = c.msi_pll_mode && c.source == "MSI";
      add(e.t, kSingle,
          "clock: SYSCLK " + mhz(c.sysclk_hz) + " from " + c.source + (locked ? " (locked to the LSE)" : "") +
              ", range " + std::to_string(c.vos_range) + ", " + std::to_string(c.flash_ws) + " flash wait states");
      break;
    }
    case EventKind::backup:
      add(e.t, kSingle, "backup register " + std::to_string(e.backup().reg) + " <- " + std::to_string(e.backup().value));
      break;
    case EventKind::uart:
      add(e.t, kSingle,
          (e.uart().cut ? "console (cut off mid-line): " : e.uart().unended ? "console (no line end): " : "console: ") +
              e.uart().text);
      break;
    case EventKind::diag: {
      // A notice is what a person at the bench would notice (a station that does not
      // answer, a console at the wrong rate), not a misuse: it reads without the place.
      std::string text;
      if (e.diag().level == DiagLevel::Notice) {
        text = "note: " + e.diag().text;
      } else {
        text = std::string("!! ") + diag_level_name(e.diag().level) + ": " + e.diag().text + " in " + e.diag().symbol;
        if (!e.diag().source.empty()) text += " at " + e.diag().source;
      }
      if (e.diag().summary) {
        // The count of a report that came back away from its first telling, at the end.
        add(latest_, kSingle, text + ": told " + std::to_string(e.repeat) + " times from " +
                                  fmt("%.6f s", seconds(e.t)) + " to " + fmt("%.6f s", seconds(e.last_t)));
        break;
      }
      if (e.repeat > 1) text += ", " + std::to_string(e.repeat) + " times until " + fmt("%.6f s", seconds(e.last_t));
      add(e.t, kSingle, std::move(text));
      break;
    }
    case EventKind::pin: pin(e.t, e.pin()); break;
    case EventKind::mode:
      if (e.mode().mode == ChipMode::Off) chip_stopped();
      mode_change(e.t, e.mode().mode);
      break;
    case EventKind::spi: spi(e); break;
    case EventKind::radio: radio(e); break;
    case EventKind::current: break;
  }
  split_long_groups();
  release(std::min(open_since(), latest_ - kSettle));
}

void TimelinePrinter::split_long_groups() {
  const Picos due = lines_.size() >= kMostHeldLines ? latest_ : latest_ - kLongestHold;
  if (open_since() >= due) return;
  if (flashes_ && flashes_->first < due) close_flashes(true);
  if (led_rise_ && *led_rise_ < due) {
    add(*led_rise_, kLed, "LED on");
    led_lit_since_ = led_rise_;
    led_rise_.reset();
  }
  if (burst_ && burst_->first < due) close_burst(true);
  if (sleeps_ && sleeps_->first < due) close_sleep(true);
  if (low_ && !low_->told && low_->start < due) {
    close_sleep(true);
    if (low_->mode != ChipMode::Off && low_->mode != ChipMode::Lockup)
      add(low_->start, kMode, std::string(mode_name(low_->mode)) + " entered");
    low_->told = true;
  }
  if (spi_ && spi_->first < due) close_spi();
  if (frame_ && frame_->first < due) close_radio();
}

void TimelinePrinter::finish(Picos end) {
  if (led_rise_) {
    close_flashes();
    add(*led_rise_, kLed, "LED on (still lit at " + fmt("%.3f s", seconds(end)) + ")");
    led_rise_.reset();
  }
  if (led_lit_since_) add(end, kLed, "LED still lit at the end, since " + fmt("%.3f s", seconds(*led_lit_since_)));
  close_flashes();
  close_burst(burst_ && end - burst_->last <= 30 * kMs);
  if (low_ && low_->told) {
    low_.reset();
  } else if (low_) {
    if (low_->mode == ChipMode::Sleep) {
      mode_change(end, std::nullopt);
    } else {
      if (low_->mode != ChipMode::Off && low_->mode != ChipMode::Lockup)
        add(low_->start, kMode, std::string(mode_name(low_->mode)) + " entered");
      low_.reset();
    }
  }
  close_sleep();
  close_spi();
  close_radio();
  release(kNever);
}

// Groups that nothing coming at `t` or later can extend any more are written now, as
// they would be at their next event: a long run prints as it goes.
void TimelinePrinter::close_gaps(Picos t) {
  if (flashes_ && flashes_->count > 1 && !led_rise_ && t - flashes_->last > flashes_->period + 5 * kMs) close_flashes();
  if (burst_ && t - burst_->last > 30 * kMs) close_burst(false);
  if (sleeps_ && !low_ && t - sleeps_->last_end >= 50 * kMs) close_sleep();
  if (spi_ && t - spi_->last_t >= 5 * kMs) close_spi();
  // Retransmissions follow each other within milliseconds.
  if (frame_ && t - frame_->last >= kSec) close_radio();
}

// A reset or power cut ends the LED series and the clock-monitor burst in progress: what
// follows is another start of the firmware.
void TimelinePrinter::chip_stopped() {
  close_flashes();
  close_burst(false);
}

// The button (PC13, low while pressed) as the person's input, with how long it was held.
void TimelinePrinter::button(Picos t, bool level) {
  if (!level && !pressed_at_) {
    pressed_at_ = t;
    add(t, kSingle, "button pressed");
  } else if (level && pressed_at_) {
    add(t, kSingle, "button released, held " + fmt("%.3f s", seconds(t - *pressed_at_)));
    pressed_at_.reset();
  }
}

// LED flashes: a run of flashes of the same length at a steady period is one line.
void TimelinePrinter::pin(Picos t, const PinEvent& p) {
  if (p.pin == "PC13") button(t, p.level);
  if (p.pin == "PC10") monitor_edge(t, p.level);
  if (p.pin != "PB13") return;
  if (p.level && !led_rise_ && !led_lit_since_) led_rise_ = t;
  if (!p.level && led_lit_since_) {
    add(t, kLed, "LED off, lit " + fmt("%.3f s", seconds(t - *led_lit_since_)));
    led_lit_since_.reset();
  }
  if (!p.level && led_rise_) {
    const Picos start = *led_rise_;
    led_rise_.reset();
    led_pulse(start, t - start);
  }
}

void TimelinePrinter::led_pulse(Picos start, Picos length) {
  if (flashes_ && std::llabs(length - flashes_->length) < 100 * kUs &&
      (flashes_->count == 1 || std::llabs((start - flashes_->last) - flashes_->period) < 5 * kMs)) {
    if (flashes_->count == 1) flashes_->period = start - flashes_->last;
    flashes_->last = start;
    ++flashes_->count;
    return;
  }
  close_flashes();
  flashes_ = Flashes{start, length, 0, start, 1};
}

void TimelinePrinter::close_flashes(bool going_on) {
  if (!flashes_) return;
  const Flashes& f = *flashes_;
  const std::string more = going_on ? " (going on)" : "";
  if (f.count == 1)
    add(f.first, kLed, "LED flash " + fmt("%.1f ms", millis(f.length)) + more);
  else
    add(f.first, kLed,
        "LED flashes " + fmt("%.1f ms", millis(f.length)) + " every " + fmt("%.3f s", seconds(f.period)) + ", " +
            std::to_string(f.count) + " flashes up to " + fmt("%.3f s", seconds(f.last)) + more);
  flashes_.reset();
}

// Clock-monitor bursts: toggling with no gap longer than 30 ms is one burst.
void TimelinePrinter::monitor_edge(Picos t, bool level) {
  if (burst_ && t - burst_->last > 30 * kMs) close_burst(false);
  if (!burst_) burst_ = Burst{t, t, 0, 0, 0, 0};
  Burst& b = *burst_;
  b.last = t;
  ++b.edges;
  if (level) {
    if (b.rises == 0) b.first_rise = t;
    b.last_rise = t;
    ++b.rises;
  }
}

void TimelinePrinter::close_burst(bool running) {
  if (!burst_) return;
  const Burst& b = *burst_;
  if (b.edges >= 4) {
    std::string text = "clock monitor toggling";
    // From the first to the last rising edge, over the periods between them.
    if (b.rises >= 3) text += fmt(" at %.2f Hz", (b.rises - 1) / seconds(b.last_rise - b.first_rise));
    text += ", " + std::to_string(b.edges / 2) + " periods, ";
    text += running ? "still running" : "stops at " + fmt("%.3f s", seconds(b.last));
    add(b.first, kMonitor, std::move(text));
  }
  burst_.reset();
}

// Low-power modes: Sleep between interrupts is grouped; Stop and Shutdown are shown with
// their duration. `next` is the mode entered at `t` (none for a reset).
void TimelinePrinter::mode_change(Picos t, std::optional<ChipMode> next) {
  if (low_) {
    const State s = *low_;
    low_.reset();
    if (s.told) {
      if (s.mode != ChipMode::Off && s.mode != ChipMode::Lockup)
        add(t, kMode, std::string(mode_name(s.mode)) + " left after " + fmt("%.6f s", seconds(t - s.start)));
    } else if (s.mode == ChipMode::Sleep) {
      if (sleeps_ && s.start - sleeps_->last_end < 50 * kMs) {
        ++sleeps_->count;
        sleeps_->last_end = t;
      } else {
        close_sleep();
        sleeps_ = Sleeps{s.start, t, 1};
      }
    } else if (s.mode != ChipMode::Off && s.mode != ChipMode::Lockup) {
      add(s.start, kMode, std::string(mode_name(s.mode)) + " entered, left after " + fmt("%.6f s", seconds(t - s.start)));
    }
  }
  if (!next || *next == ChipMode::Run) return;
  if (*next != ChipMode::Sleep) close_sleep();
  if (*next == ChipMode::Off) add(t, kMode, "chip off (reset held or supply cut)");
  if (*next == ChipMode::Lockup) add(t, kMode, "core locked up");
  low_ = State{*next, t};
}

void TimelinePrinter::close_sleep(bool going_on) {
  if (!sleeps_) return;
  add(sleeps_->first, kMode,
      "Sleep mode between interrupts, " + std::to_string(sleeps_->count) + " wake-ups, until " +
          fmt("%.3f s", seconds(sleeps_->last_end)) + (going_on ? " (going on)" : ""));
  sleeps_.reset();
}

// SPI windows close together form one burst; a CSN pulse with no clock on it (a pin set
// up and left alone) is not a transaction.
void TimelinePrinter::spi(const Event& e) {
  if (e.spi().mosi.empty()) return;
  if (spi_ && e.t - spi_->last_t >= 5 * kMs) close_spi();
  if (!spi_) spi_ = SpiBurst{e.t, e.t, e.last_t, 0};
  spi_->last_t = e.t;
  spi_->last_end = e.last_t;
  spi_->count += e.repeat;
}

void TimelinePrinter::close_spi() {
  if (!spi_) return;
  const std::uint64_t n = spi_->count;
  add(spi_->first, kSpi,
      "SPI: " + std::to_string(n) + " transaction" + (n == 1 ? "" : "s") + " until " +
          fmt("%.6f s", seconds(spi_->last_end)));
  spi_.reset();
}

// Radio: the attempts of one payload form one line.
void TimelinePrinter::radio(const Event& e) {
  const RadioEvent& r = e.radio();
  if (frame_ && (r.payload != frame_->payload || r.attempt <= frame_->last_attempt)) close_radio();
  if (!frame_) frame_ = Frame{e.t, r.payload, 0, 0, false, e.t};
  frame_->last = e.t;
  ++frame_->attempts;
  frame_->last_attempt = r.attempt;
  frame_->acked = r.acked;
}

void TimelinePrinter::close_radio() {
  if (!frame_) return;
  const Frame& f = *frame_;
  std::string what = "radio: " + std::to_string(f.payload.size() / 2) + "-byte frame";
  // The firmware's frame carries the experiment in byte 19 and the counter in byte 21.
  if (f.payload.size() == 64)
    what += " (experiment " + std::to_string(std::stoi(f.payload.substr(38, 2), nullptr, 16)) + ", counter " +
            std::to_string(std::stoi(f.payload.substr(42, 2), nullptr, 16)) + ")";
  add(f.first, kRadio,
      what + ", " + std::to_string(f.attempts) + " attempt" + (f.attempts == 1 ? "" : "s") +
          (f.acked ? ", acknowledged" : ", not acknowledged"));
  frame_.reset();
}

void print_timeline(const EventLog& log, Picos end, std::ostream& out) {
  TimelinePrinter p(out);
  for (const auto& e : log.events()) p.event(e);
  p.finish(end);
}

}  // namespace bench
