// The machine-readable report of a run: every event with its time in nanoseconds, then
// the final state (backup registers, the firmware's global variables):
//   {"events": [{"t_ns": .., "kind": "pin", "pin": "PB13", "level": 1}, ...],
//    "final": {"backup": [..], "variables": {..}}, ...}
// Kinds and their fields:
//   reset   cause: "power-on" | "pin" | "software" | "shutdown-wakeup"
//   pin     pin: "PB13", level: 0|1
//   mode    mode: "run" | "sleep" | "stop0" | "stop1" | "stop2" | "shutdown" | "off" | "lockup"
//   clock   sysclk_hz, hclk_hz, vos_range, flash_ws, source, msi_pll_mode
//   backup  reg, value
//   uart    text
//   spi     mosi: [..], miso: [..], start_ns (CSN fall; the event's time is its rise)
//   radio   payload (hex), attempt, acked, channel
//   current chip_a, transceiver_a, led_a, sureness
//   diag    level: "guest-error" | "unmodelled" | "notice", text, pc, symbol, source ("file:line"
//           of the instruction at pc, when the image has a line table)
// A run of identical events (spi, diag) is one event with repeat: N and last_t_ns.
#pragma once
#include <ostream>

#include <nlohmann/json.hpp>

#include "trace/event_log.h"

namespace bench {

nlohmann::json event_json(const Event& e);
nlohmann::json final_json(const std::array<std::uint32_t, 32>& backup, const nlohmann::json& variables);

// Writes the report as the run goes: each event when the log hands it over, the final
// state and any further members at the end. `out` must outlive the writer.
class JsonReportWriter {
 public:
  explicit JsonReportWriter(std::ostream& out);
  void event(const Event& e);
  // Closes the event list and writes `rest`'s members ("final", ...) after it.
  void finish(const nlohmann::json& rest);

 private:
  std::ostream& out_;
  bool first_ = true;
  bool finished_ = false;
};

}  // namespace bench
