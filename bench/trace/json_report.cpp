#include "trace/json_report.h"

namespace bench {

nlohmann::json event_json(const Event& e) {
  nlohmann::json j = {{"t_ns", e.t / kNs}, {"kind", e.kind}};
  for (const auto& [key, value] : e.data.items()) j[key] = value;
  return j;
}

nlohmann::json events_json(const EventLog& log) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : log.events()) out.push_back(event_json(e));
  return out;
}

nlohmann::json final_json(const std::array<std::uint32_t, 32>& backup, const nlohmann::json& variables) {
  return {{"backup", backup}, {"variables", variables}};
}

}  // namespace bench
