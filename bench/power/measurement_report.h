// The summary of a run's current, as printed after the run and written to the JSON report:
// each measurement window, and the average current of each chip mode over the whole run.
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "power/measurement.h"

namespace bench {

void print_measurements(const MeasurementSummary& s, std::ostream& out);
nlohmann::json measurements_json(const MeasurementSummary& s);

// A current with a unit that suits it: "1.127 mA", "5.90 uA", "330 nA".
std::string format_amps(double amps);
std::string format_charge(double coulombs);  // uC or mC below one mAh, mAh above
std::string format_energy(double joules);    // uJ, mJ or J
std::string format_hours(double hours);      // hours, days or years

}  // namespace bench
