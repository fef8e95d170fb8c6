// Measurement windows over a known current trace: extremes, charge, energy, mode shares,
// per-mode averages, the window syntax and battery life.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "power/measurement.h"
#include "power/measurement_report.h"

namespace bench {
namespace {

constexpr double kMa = 1e-3, kUa = 1e-6;

// A second of run at 2 mA (LED lit for its second half), two seconds of Stop 1 at 5 uA,
// then a second of sleep at 0.7 mA with the transceiver in TX (11.3 mA) for 100 ms.
MeasurementSummary measure(std::vector<std::string> windows, Picos end = 4 * kSec,
                           std::optional<double> battery = std::nullopt) {
  // Parsing comes first, so a malformed text throws std::invalid_argument before a meter exists.
  // An empty list is fine: the summary then still holds the per-mode figures.
  std::vector<MeasureWindow> w;
  for (const auto& text : windows) w.push_back(parse_measure_window(text));
  CurrentMeter m(w);
  const auto step = [&](Picos t, ChipPowerMode mode, Currents c) {
    // Both calls take the same t, and t must not go back from one step to the next, since the
    // meter refuses a time earlier than the last it was given.
    m.mode(t, mode);
    m.current(t, c, Sureness::estimate);
  };
  step(0, ChipPowerMode::run, {2 * kMa, 0, 0});
  // The mode stays run while the current doubles to 4 mA, so run averages (2 + 4) / 2 = 3 mA over
  // its one second.
  step(kSec / 2, ChipPowerMode::run, {2 * kMa, 0, 2 * kMa});
  step(kSec, ChipPowerMode::stop1, {5 * kUa, 0, 0});
  step(3 * kSec, ChipPowerMode::sleep, {0.7 * kMa, 0, 0});
  step(3 * kSec + 200 * kMs, ChipPowerMode::sleep, {0.7 * kMa, 11.3 * kMa, 0});
  step(3 * kSec + 300 * kMs, ChipPowerMode::sleep, {0.7 * kMa, 0, 0});
  return m.finish(end, battery);
}

TEST(CurrentMeter, WindowReadsAverageExtremesChargeEnergyAndModeShares) {
  // 0.5 s to 3.5 s: 0.5 s at 4 mA, 2 s at 5 uA, 0.5 s at 0.7 mA with 0.1 s of 11.3 mA more.
  const auto w = measure({"0.5s..3.5s"}).windows.at(0);
  // That is 2 mC + 10 uC + 0.35 mC + 1.13 mC = 3.49 mC, or about 1.163 mA on average over the 3 s.
  const double charge = 0.5 * 4 * kMa + 2 * 5 * kUa + 0.5 * 0.7 * kMa + 0.1 * 11.3 * kMa;
  EXPECT_EQ(w.name, "0.5s..3.5s");
  EXPECT_NEAR(w.charge.total(), charge, 1e-15);
  EXPECT_NEAR(w.average.total(), charge / 3, 1e-15);
  EXPECT_NEAR(w.charge.led, 0.5 * 2 * kMa, 1e-15);
  EXPECT_NEAR(w.energy_joules, charge * kSupplyVolts, 1e-15);
  // The step in force at the window's start counts; the first half-second does not.
  EXPECT_NEAR(w.maximum_total, 12 * kMa, 1e-12);
  EXPECT_NEAR(w.minimum_total, 5 * kUa, 1e-12);
  // Extremes are kept per component as well as for the total, and need not fall at the same
  // moment: these three add up to 15.3 mA, yet the highest total is 0.7 + 11.3 = 12 mA.
  EXPECT_NEAR(w.maximum.chip, 2 * kMa, 1e-12);
  EXPECT_NEAR(w.maximum.led, 2 * kMa, 1e-12);
  EXPECT_NEAR(w.maximum.transceiver, 11.3 * kMa, 1e-12);
  EXPECT_EQ(w.minimum.led, 0.0);
  EXPECT_EQ(w.sureness, Sureness::estimate);
  EXPECT_EQ(w.time_in_mode[static_cast<int>(ChipPowerMode::run)], kSec / 2);
  EXPECT_EQ(w.time_in_mode[static_cast<int>(ChipPowerMode::stop1)], 2 * kSec);
  EXPECT_EQ(w.time_in_mode[static_cast<int>(ChipPowerMode::sleep)], kSec / 2);
}

TEST(CurrentMeter, ExtremesIgnoreStepsAfterTheWindow) {
  // A window excludes its own end. If the step at exactly 3.2 s counted, the maximum would read 12
  // mA.
  const auto w = measure({"1500ms..3.2s"}).windows.at(0);
  EXPECT_NEAR(w.maximum_total, 0.7 * kMa, 1e-12);  // the TX burst starts at the window's end
  EXPECT_NEAR(w.minimum_total, 5 * kUa, 1e-12);
}

TEST(CurrentMeter, AverageOfEachModeOverItsOwnTime) {
  const auto m = measure({}).modes;
  // The entries come as run, sleep, stop1, although the trace enters stop1 before sleep, so an
  // index here does not follow time.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].mode, ChipPowerMode::run);
  EXPECT_EQ(m[0].time, kSec);
  EXPECT_NEAR(m[0].average.total(), 3 * kMa, 1e-12);
  EXPECT_EQ(m[1].mode, ChipPowerMode::sleep);
  EXPECT_NEAR(m[1].average.total(), 0.7 * kMa + 0.1 * 11.3 * kMa, 1e-12);
  EXPECT_EQ(m[2].mode, ChipPowerMode::stop1);
  EXPECT_NEAR(m[2].average.total(), 5 * kUa, 1e-15);
}

TEST(CurrentMeter, OpenWindowsEndAtTheEndAndWindowsPastItAreRefused) {
  const auto s = measure({"3s..end", "2s..10s"}, 4 * kSec, 220.0);
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.windows[0].to, 4 * kSec);
  EXPECT_EQ(s.windows[1].to, 4 * kSec) << "a run that stopped early cuts the window";
  const auto j = measurements_json(s);
  EXPECT_EQ(j["windows"][0]["window"], "3s..end");
  // 220 mAh over an average of 1.83 mA gives about 120.2 h.
  EXPECT_NEAR(j["windows"][0]["battery_life_h"].get<double>(), 220e-3 / (0.7 * kMa + 0.1 * 11.3 * kMa), 1e-6);
  EXPECT_NEAR(j["windows"][0]["mode_share"]["sleep"].get<double>(), 1.0, 1e-12);
  EXPECT_EQ(j["modes"].size(), 3u);
  std::ostringstream printed;
  print_measurements(s, printed);
  EXPECT_NE(printed.str().find("Window 3s..end"), std::string::npos) << printed.str();
  EXPECT_NE(printed.str().find("a 220 mAh battery lasts"), std::string::npos) << printed.str();

  // The run ends at 4 s, so cutting this window leaves nothing to average, whereas 2s..10s keeps
  // two seconds.
  EXPECT_THROW(measure({"4s..5s"}), std::invalid_argument);
  CurrentMeter m;
  m.current(kSec, {}, Sureness::confirmed);
  EXPECT_THROW(m.mode(kSec / 2, ChipPowerMode::run), std::invalid_argument);
}

TEST(MeasureWindow, Syntax) {
  struct Case {
    const char* text;
    Picos from, to;
  };
  // An open window parses to kNever; finish() later puts the end of the run in its place.
  for (const Case& c : {Case{"2s..7s", 2 * kSec, 7 * kSec}, Case{"5s..end", 5 * kSec, kNever},
                        Case{"250ms..1.5s", 250 * kMs, 1500 * kMs}}) {
    const auto w = parse_measure_window(c.text);
    EXPECT_EQ(w.from, c.from) << c.text;
    EXPECT_EQ(w.to, c.to) << c.text;
  }
  for (const char* bad : {"2s-7s", "7s..2s", "2s..2s", "x..3s", "2s..", "..3s", "end..3s"})
    EXPECT_THROW(parse_measure_window(bad), std::invalid_argument) << bad;
}

TEST(Format, UnitsThatSuitTheFigure) {
  // Four significant digits are printed whatever the unit.
  EXPECT_EQ(format_amps(1.127e-3), "1.127 mA");
  EXPECT_EQ(format_amps(5.9e-6), "5.900 uA");
  EXPECT_EQ(format_amps(330e-9), "330.0 nA");
  EXPECT_EQ(format_charge(5.635e-3), "5.635 mC");
  // One mAh is 3.6 C, so 7.2 C makes 2 mAh.
  EXPECT_EQ(format_charge(7.2), "2.000 mAh");
  EXPECT_EQ(format_hours(220), "9.2 days");
  EXPECT_NEAR(battery_life_hours(220, 1 * kMa), 220, 1e-9);
  // No current means no end to the battery life: the result is infinity, not an exception.
  EXPECT_TRUE(std::isinf(battery_life_hours(220, 0)));
}

}  // namespace
}  // namespace bench
