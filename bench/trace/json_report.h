// The machine-readable report of a run: every event with its time in nanoseconds, and
// the final state (backup registers, the firmware's global variables).
#pragma once
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "trace/event_log.h"

namespace bench {

nlohmann::json event_json(const Event& e);
nlohmann::json events_json(const EventLog& log);
nlohmann::json final_json(const std::array<std::uint32_t, 32>& backup, const nlohmann::json& variables);

}  // namespace bench
