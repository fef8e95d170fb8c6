/*
 * Turns trace events into JSON objects and streams them into one document, keeping no event
 * itself. event_json writes the time and kind that all events share and leaves the other members
 * to Fields, chosen by the type of the event's payload. The writer's constructor opens the
 * document, so the output is complete JSON only once finish has run after the last event.
 */
#include "trace/json_report.h"

#include <stdexcept>

namespace bench {

namespace {

// Holds a reference, so each overload adds its members to the object event_json is building.
// std::visit needs an overload for every payload type.
struct Fields {
  nlohmann::json& j;
  void operator()(const ResetEvent& e) { j["cause"] = e.cause; }
  void operator()(const PinEvent& e) {
    j["pin"] = e.pin;
    j["level"] = e.level ? 1 : 0;
  }
  void operator()(const ModeEvent& e) { j["mode"] = mode_name(e.mode); }
  void operator()(const ClockEvent& e) {
    j["sysclk_hz"] = e.sysclk_hz;
    j["hclk_hz"] = e.hclk_hz;
    j["vos_range"] = e.vos_range;
    j["flash_ws"] = e.flash_ws;
    j["source"] = e.source;
    j["msi_pll_mode"] = e.msi_pll_mode;
  }
  void operator()(const BackupEvent& e) {
    j["reg"] = e.reg;
    j["value"] = e.value;
  }
  void operator()(const UartEvent& e) {
    j["text"] = e.text;
    if (e.cut) j["cut"] = true;
    if (e.unended) j["unended"] = true;
  }
  void operator()(const SpiEvent& e) {
    j["mosi"] = e.mosi;
    j["miso"] = e.miso;
    j["start_ns"] = e.start / kNs;
  }
  void operator()(const RadioEvent& e) {
    j["payload"] = e.payload;
    j["attempt"] = e.attempt;
    j["acked"] = e.acked;
    j["channel"] = e.channel;
  }
  void operator()(const CurrentEvent& e) {
    j["chip_a"] = e.amps.chip;
    j["transceiver_a"] = e.amps.transceiver;
    j["led_a"] = e.amps.led;
    j["sureness"] = std::string(to_string(e.sureness));
  }
  void operator()(const DiagEvent& e) {
    j["level"] = diag_level_name(e.level);
    j["id"] = e.id;
    j["text"] = e.text;
    if (e.summary) j["summary"] = true;
    j["pc"] = e.pc;
    j["symbol"] = e.symbol;
    if (!e.source.empty()) j["source"] = e.source;
  }
};

}  // namespace

nlohmann::json event_json(const Event& e) {
  // Integer division drops what is below a nanosecond: 1999 ps is written as 1.
  nlohmann::json j = {{"t_ns", e.t / kNs}, {"kind", kind_name(e.kind())}};
  std::visit(Fields{j}, e.what);
  if (e.repeat > 1) {
    j["repeat"] = e.repeat;
    j["last_t_ns"] = e.last_t / kNs;
  }
  return j;
}

nlohmann::json final_json(const std::array<std::uint32_t, 32>& backup, const nlohmann::json& variables) {
  return {{"backup", backup}, {"variables", variables}};
}

JsonReportWriter::JsonReportWriter(std::ostream& out) : out_(out) { out_ << "{\"events\": ["; }

void JsonReportWriter::event(const Event& e) {
  if (finished_) throw std::logic_error("JSON report: an event after the end");
  out_ << (first_ ? "\n" : ",\n") << event_json(e).dump();
  first_ = false;
}

void JsonReportWriter::finish(const nlohmann::json& rest) {
  // A second call writes nothing, so the closing brackets appear once.
  if (finished_) return;
  finished_ = true;
  out_ << (first_ ? "]" : "\n]");
  // These become top-level members beside "events", so `rest` must not hold a key of that name.
  for (const auto& [key, value] : rest.items()) out_ << ",\n" << nlohmann::json(key).dump() << ": " << value.dump(1);
  out_ << "}\n";
}

}  // namespace bench
