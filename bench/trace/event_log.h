// Everything a person could see on the bench, as time-stamped events. Models and the
// board append; the timeline printer, the JSON report and tests read.
//
// Kinds and their fields (all in `data`):
//   reset   cause: "power-on" | "pin" | "software" | "shutdown-wakeup"
//   pin     pin: "PB13", level: 0|1
//   mode    mode: "run" | "sleep" | "stop0" | "stop1" | "stop2" | "shutdown" | "off"
//   clock   sysclk_hz, hclk_hz, vos_range, flash_ws, source: "MSI" | "PLL" | ...
//   backup  reg, value
//   uart    text (one line, without its line ending)
//   spi     mosi: [..], miso: [..], start_ns (CSN fall; the event's time is its rise)
//           (one per CSN window; a run of identical windows is
//           one event with repeat: N and last_t_ns)
//   radio   payload (hex), attempt, acked
//   diag    level: "guest-error" | "unmodelled" | "notice", text, pc, symbol
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/time.h"

namespace bench {

struct Event {
  Picos t;
  std::string kind;
  nlohmann::json data;
};

class EventLog {
 public:
  using Listener = std::function<void(const Event&)>;

  void emit(Picos t, std::string kind, nlohmann::json data) {
    events_.push_back({t, std::move(kind), std::move(data)});
    for (auto& l : listeners_) l(events_.back());
  }
  void subscribe(Listener l) { listeners_.push_back(std::move(l)); }

  const std::vector<Event>& events() const { return events_; }
  // The latest event, for folding a repeat into it (listeners are not told again).
  Event* last() { return events_.empty() ? nullptr : &events_.back(); }
  std::vector<Event> of_kind(const std::string& kind) const {
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

 private:
  std::vector<Event> events_;
  std::vector<Listener> listeners_;
};

}  // namespace bench
