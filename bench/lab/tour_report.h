// What the lab tour measured, experiment by experiment, taken from the run's trace and
// supply current as the instruments on the bench would take it (not from what the
// firmware means to do).
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab/lab_tour.h"
#include "power/power_model.h"
#include "trace/event_log.h"

namespace bench {

struct TourRow {
  int experiment = 0;
  std::uint64_t sysclk_hz = 0;
  std::string clock_source;
  int vos_range = 0;
  int flash_ws = 0;
  bool calibrated_waiting = false;  // MSI locked to the LSE before the press
  bool calibrated_after = false;    // ... and at the end of the experiment
  std::optional<double> led_flash_ms, led_period_s;
  std::optional<double> monitor_before_hz, monitor_after_hz;
  std::string low_power;  // "sleep", "stop1", "shutdown", "none"
  std::optional<double> low_power_s;  // how long the state entered after the press lasted
  int frames_sent = 0, frames_acked = 0;
  double waiting_ma = 0, acting_ma = 0;
  std::optional<double> period_energy_uj;  // one 2 s period while waiting
  Sureness sureness = Sureness::confirmed;  // weakest label of the current figures used
  std::string off_plan;  // how the experiment differs from the lab's plan of it ("": it does not)
};

std::vector<TourRow> measure_tour(const EventLog& log, const CurrentIntegrator& current,
                                  const std::vector<TourStep>& steps);

void print_tour_table(const std::vector<TourRow>& rows, std::ostream& out);
// The figures behind the current columns, with their sureness labels.
void print_current_sources(std::ostream& out);
nlohmann::json tour_rows_json(const std::vector<TourRow>& rows);

}  // namespace bench
