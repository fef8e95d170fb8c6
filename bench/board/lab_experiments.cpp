/*
 * Holds the table of planned experiments and the helpers that look up, name, describe and compare
 * its entries. A lookup by number yields an entry, whose action maps to a chip mode and a display
 * name, and whose clock can be printed or tested against a measured one. The table is constant, so
 * the calls need no order.
 */
#include "board/lab_experiments.h"

#include <cmath>

#include "sim/format.h"

namespace bench {

namespace {

constexpr LabClock kPll80 = {80'000'000, "PLL", 1, false};
constexpr LabClock kMsi24Range1 = {24'000'000, "MSI", 1, false};
constexpr LabClock kMsi24Range2 = {24'000'000, "MSI", 2, false};
constexpr LabClock kMsi24Range2Calibrated = {24'000'000, "MSI", 2, true};

// Experiments 1 to 4 wait running and act on the clock; 5 to 8 calibrate the MSI at
// start-up, wait in Sleep and act with a low-power mode that the RTC ends 8 s later.
constexpr LabExperiment kExperiments[] = {
    {1, kPll80, false, LabAction::sleep},
    {2, kMsi24Range1, false, LabAction::calibration},
    {3, kMsi24Range2, false, LabAction::sleep},
    {4, kMsi24Range2, false, LabAction::calibration},
    {5, kMsi24Range2Calibrated, true, LabAction::stop0},
    {6, kMsi24Range2Calibrated, true, LabAction::stop1},
    {7, kMsi24Range2Calibrated, true, LabAction::stop2},
    {8, kMsi24Range2Calibrated, true, LabAction::shutdown},
};

}  // namespace

const LabExperiment* lab_experiment(int number) {
  // The pointer leads into a constant static table, so it stays valid for the whole run and the
  // caller must not free it.
  for (const auto& e : kExperiments)
    if (e.number == number) return &e;
  return nullptr;
}

ChipMode action_mode(LabAction a) {
  switch (a) {
    case LabAction::sleep: return ChipMode::Sleep;
    case LabAction::calibration: return ChipMode::Run;
    case LabAction::stop0: return ChipMode::Stop0;
    case LabAction::stop1: return ChipMode::Stop1;
    case LabAction::stop2: return ChipMode::Stop2;
    case LabAction::shutdown: return ChipMode::Shutdown;
  }
  // Reached only by a value outside the enumerators; each of them returns above.
  return ChipMode::Run;
}

const char* action_name(LabAction a) {
  switch (a) {
    case LabAction::sleep: return "Sleep";
    case LabAction::calibration: return "the MSI calibration";
    case LabAction::stop0: return "Stop 0";
    case LabAction::stop1: return "Stop 1";
    case LabAction::stop2: return "Stop 2";
    case LabAction::shutdown: return "Shutdown";
  }
  return "";
}

// kMsi24Range2Calibrated gives "24 MHz from the MSI in range 2, MSI locked to the LSE".
std::string describe(const LabClock& c) {
  return fmt("%.0f MHz", static_cast<double>(c.sysclk_hz) / 1e6) + " from the " + c.source + " in range " +
         std::to_string(c.vos_range) + (c.calibrated ? ", MSI locked to the LSE" : ", MSI not locked to the LSE");
}

bool clock_matches(const LabClock& want, std::uint64_t sysclk_hz, const std::string& source, int vos_range,
                   bool calibrated) {
  // Signed relative error: 23.6 MHz against 24 MHz gives about -0.017 and fits the 0.02 tolerance;
  // 23.4 MHz gives -0.025 and does not.
  const double off = static_cast<double>(sysclk_hz) / static_cast<double>(want.sysclk_hz) - 1.0;
  return std::abs(off) <= kLabClockTolerance && source == want.source && vos_range == want.vos_range &&
         calibrated == want.calibrated;
}

}  // namespace bench
