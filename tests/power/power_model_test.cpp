// Supply current of the board from its state, and its exact integration over time.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>

#include "power/power_model.h"

namespace bench {
namespace {

constexpr double kMa = 1e-3, kUa = 1e-6, kNa = 1e-9;
using enum Figure;
using enum Sureness;

// The defaults describe the plainest state: 4 MHz, range 1, no RTC, MSI not in PLL mode.
// Conducting pulls are not a parameter; a test that needs them sets the field on the result.
ChipState chip(ChipPowerMode m, double mhz = 4, int range = 1, bool rtc = false, bool pll = false) {
  return {m, static_cast<std::uint32_t>(mhz * 1e6), range, rtc, pll};
}

struct ChipCase {
  const char* what;
  ChipState state;
  double amps;
  Sureness sureness;
  // The table rows the current was made from. They are compared as a vector, so their order counts
  // too.
  std::vector<Figure> figures;
  // True when the clock is off the table's points and the current was interpolated between two
  // rows or scaled per MHz from one.
  bool interpolated = false;
};

// Between two points the current is linear in the clock: 48 MHz is 24 of the 56 MHz from 24 to 80,
// so 3.1 + 24/56 * 7.1 = 6.14 mA. Below the lowest point it is proportional: 1 MHz draws 0.55 / 4
// = 0.1375 mA. A clock of 3.997696 MHz still counts as the 4 MHz point and is not marked as
// interpolated. Stop 0 and Stop 1 have rows with the RTC, so without it 0.3 uA is taken off and
// rtc_on_lse joins the figures.
const std::vector<ChipCase> kChipCases = {
    // At the table's clock points
    {"run 80 MHz range 1", chip(ChipPowerMode::run, 80), 10.2 * kMa, estimate, {run_80mhz_range1}},
    {"run 24 MHz range 1", chip(ChipPowerMode::run, 24), 3.1 * kMa, estimate, {run_24mhz_range1}},
    {"run 24 MHz range 2", chip(ChipPowerMode::run, 24, 2), 2.6 * kMa, estimate, {run_24mhz_range2}},
    {"run 4 MHz range 1", chip(ChipPowerMode::run, 4), 0.55 * kMa, estimate, {run_4mhz_range1}},
    {"lock-up draws run current", chip(ChipPowerMode::lockup, 80), 10.2 * kMa, estimate, {run_80mhz_range1}},
    {"MSI in PLL mode is the 4 MHz point, plus its extra", chip(ChipPowerMode::run, 3.997696, 1, false, true),
     0.551 * kMa, estimate, {run_4mhz_range1, msi_pll_mode_extra}},
    {"run with the RTC on the LSE", chip(ChipPowerMode::run, 4, 1, true), 0.5503 * kMa, estimate,
     {run_4mhz_range1, rtc_on_lse}},
    {"sleep 80 MHz range 1", chip(ChipPowerMode::sleep, 80), 2.7 * kMa, estimate, {sleep_80mhz_range1}},
    {"sleep 24 MHz range 1", chip(ChipPowerMode::sleep, 24), 0.85 * kMa, estimate, {sleep_24mhz_range1}},
    {"sleep 24 MHz range 2", chip(ChipPowerMode::sleep, 24, 2), 0.7 * kMa, estimate, {sleep_24mhz_range2}},
    {"sleep 4 MHz range 1", chip(ChipPowerMode::sleep, 4), 0.2 * kMa, estimate, {sleep_4mhz}},
    {"sleep 4 MHz range 2", chip(ChipPowerMode::sleep, 4, 2), 0.2 * kMa, estimate, {sleep_4mhz}},
    // Between and beyond the clock points
    {"run 48 MHz range 1, between 24 and 80", chip(ChipPowerMode::run, 48), (3.1 + 24.0 / 56 * 7.1) * kMa, estimate,
     {run_24mhz_range1, run_80mhz_range1}, true},
    {"run 16 MHz range 1, between 4 and 24", chip(ChipPowerMode::run, 16), 2.08 * kMa, estimate,
     {run_4mhz_range1, run_24mhz_range1}, true},
    {"run 1 MHz range 1, per MHz below 4", chip(ChipPowerMode::run, 1), 0.1375 * kMa, estimate, {run_4mhz_range1}, true},
    {"run 4 MHz range 2, per MHz below 24", chip(ChipPowerMode::run, 4, 2), 2.6 / 6 * kMa, estimate, {run_24mhz_range2},
     true},
    {"sleep 16 MHz range 2, between 4 and 24", chip(ChipPowerMode::sleep, 16, 2), 0.5 * kMa, estimate,
     {sleep_4mhz, sleep_24mhz_range2}, true},
    // Low-power modes, with and without the RTC
    {"stop 0 with RTC", chip(ChipPowerMode::stop0, 4, 1, true), 110 * kUa, estimate, {stop0_rtc}},
    {"stop 0 without RTC", chip(ChipPowerMode::stop0), 109.7 * kUa, estimate, {stop0_rtc, rtc_on_lse}},
    {"stop 1 with RTC", chip(ChipPowerMode::stop1, 24, 1, true), 5.0 * kUa, estimate, {stop1_rtc}},
    {"stop 1 without RTC", chip(ChipPowerMode::stop1), 4.7 * kUa, estimate, {stop1_rtc, rtc_on_lse}},
    {"stop 2", chip(ChipPowerMode::stop2), 1.1 * kUa, confirmed, {stop2}},
    {"stop 2 with RTC; the MSI is off, no PLL-mode extra", chip(ChipPowerMode::stop2, 4, 1, true, true), 1.4 * kUa,
     confirmed, {stop2_rtc}},
    {"standby", chip(ChipPowerMode::standby), 120 * kNa, confirmed, {standby}},
    {"standby with RTC", chip(ChipPowerMode::standby, 4, 1, true), 420 * kNa, confirmed, {standby_rtc}},
    {"shutdown", chip(ChipPowerMode::shutdown), 30 * kNa, confirmed, {shutdown}},
    {"shutdown with RTC", chip(ChipPowerMode::shutdown, 4, 1, true), 0.33 * kUa, estimate, {shutdown_rtc}},
    {"off", chip(ChipPowerMode::off), 0.0, confirmed, {}},
};

struct RadioCase {
  // The state lists the mode, the TX power in dBm and the data rate in bit/s, in that order. Rows
  // leave out what their mode does not use.
  RadioState state;
  double amps;
  std::vector<Figure> figures;
};

// Each mode takes its current from one table row, except absent, which draws nothing and names no
// row. TX is chosen by power and RX by data rate.
const std::vector<RadioCase> kRadioCases = {
    {{RadioMode::absent}, 0.0, {}},
    {{RadioMode::power_down}, 900 * kNa, {radio_power_down}},
    {{RadioMode::startup}, 400 * kUa, {radio_startup}},
    {{RadioMode::standby1}, 26 * kUa, {radio_standby1}},
    {{RadioMode::standby2}, 320 * kUa, {radio_standby2}},
    {{RadioMode::tx_settling}, 8.0 * kMa, {radio_tx_settling}},
    {{RadioMode::tx, 0}, 11.3 * kMa, {radio_tx_0dbm}},
    {{RadioMode::tx, -6}, 9.0 * kMa, {radio_tx_m6dbm}},
    {{RadioMode::tx, -12}, 7.5 * kMa, {radio_tx_m12dbm}},
    {{RadioMode::tx, -18}, 7.0 * kMa, {radio_tx_m18dbm}},
    {{RadioMode::rx_settling}, 8.9 * kMa, {radio_rx_settling}},
    {{RadioMode::rx_ack, 0, 250'000}, 12.6 * kMa, {radio_rx_250k}},
    {{RadioMode::rx_ack, 0, 1'000'000}, 13.1 * kMa, {radio_rx_1m}},
    {{RadioMode::rx_ack, 0, 2'000'000}, 13.5 * kMa, {radio_rx_2m}},
};

TEST(PowerModel, ChipCurrentFromItsState) {
  PowerModel pm;
  for (const auto& c : kChipCases) {
    SCOPED_TRACE(c.what);
    const ComponentCurrent got = pm.chip(c.state);
    // The tolerance is relative, so it stays tight for the nanoamp modes. For the off state it is
    // zero, and the current must be exactly 0.
    EXPECT_NEAR(got.amps, c.amps, c.amps * 1e-12);
    // Comparing the text rather than the enum makes a failure print the label's name.
    EXPECT_EQ(to_string(got.sureness), to_string(c.sureness));
    EXPECT_EQ(got.figures, c.figures);
    EXPECT_EQ(got.interpolated, c.interpolated);
  }
}

TEST(PowerModel, TransceiverCurrentFromItsStateAllConfirmed) {
  PowerModel pm;
  for (const auto& c : kRadioCases) {
    SCOPED_TRACE(static_cast<int>(c.state.mode));
    const ComponentCurrent got = pm.transceiver(c.state);
    EXPECT_DOUBLE_EQ(got.amps, c.amps);
    EXPECT_EQ(got.sureness, confirmed);
    EXPECT_EQ(got.figures, c.figures);
  }
}

TEST(PowerModel, LedEstimateUntilTheUserSetsIt) {
  PowerModel pm;
  // An unlit LED draws nothing and names no table row, so it cannot weaken the label of a board
  // total.
  EXPECT_EQ(pm.led(false).amps, 0.0);
  EXPECT_TRUE(pm.led(false).figures.empty());
  EXPECT_DOUBLE_EQ(pm.led(true).amps, 2 * kMa);
  EXPECT_EQ(pm.led(true).sureness, estimate);
  EXPECT_EQ(pm.led(true).figures, std::vector<Figure>{led_lit});

  // From here on the caller's value replaces the table's 2 mA, and the label changes from estimate
  // to chosen.
  pm.set_led_current(1.2 * kMa);
  EXPECT_DOUBLE_EQ(pm.led(true).amps, 1.2 * kMa);
  EXPECT_EQ(to_string(pm.led(true).sureness), "chosen");
}

TEST(PowerModel, Stop1FromTheBoardMeasurementWhenAsked) {
  PowerModel pm;
  // This swaps the source of Stop 1 from stop1_rtc, 5.0 uA, to stop1_rtc_board, 8.5 uA.
  pm.use_board_measurement_for_stop1(true);
  const auto c = pm.chip(chip(ChipPowerMode::stop1, 4, 1, true));
  EXPECT_DOUBLE_EQ(c.amps, 8.5 * kUa);
  EXPECT_EQ(to_string(c.sureness), "measured");
  const auto no_rtc = pm.chip(chip(ChipPowerMode::stop1));
  // 8.5 uA less the 0.3 uA of the RTC.
  EXPECT_DOUBLE_EQ(no_rtc.amps, 8.2 * kUa);
  EXPECT_EQ(no_rtc.sureness, measured) << "measured less computed stays measured";
  EXPECT_EQ(no_rtc.figures, (std::vector<Figure>{stop1_rtc_board, rtc_on_lse}));
}

TEST(PowerModel, PullsHeldAtTheOtherLevelAddTheirCurrentInEveryPoweredMode) {
  PowerModel pm;
  for (ChipPowerMode m : {ChipPowerMode::run, ChipPowerMode::stop2, ChipPowerMode::shutdown, ChipPowerMode::off}) {
    // The second state starts as a copy of the first, so the pulls are the sole difference and
    // their current can be read off by subtraction.
    ChipState without = chip(m, 24, 2, true), with = without;
    with.conducting_pulls = 2;
    const ComponentCurrent a = pm.chip(without), b = pm.chip(with);
    // One conducting pull adds 3.0 / 40e3 = 75 uA, so two add 150 uA. With the chip off they add
    // nothing.
    const double extra = m == ChipPowerMode::off ? 0.0 : 2 * 3.0 / 40e3;
    EXPECT_NEAR(b.amps - a.amps, extra, 1e-12) << static_cast<int>(m);
    if (m != ChipPowerMode::off) {
      // The pull current is an estimate and drags the sum down with it, even in Stop 2, which is
      // confirmed on its own.
      EXPECT_EQ(b.sureness, Sureness::estimate);
    }
  }
}

TEST(PowerModel, EveryRowOfTheTableIsReached) {
  // Two models are needed because the board switch replaces the Stop 1 row: one model at one
  // setting cannot reach both stop1_rtc and stop1_rtc_board.
  PowerModel pm, board_stop1;
  board_stop1.use_board_measurement_for_stop1(true);
  std::set<Figure> reached = {run_per_mhz};  // the headline is a cross-check, below
  auto reach = [&](const ComponentCurrent& c) { reached.insert(c.figures.begin(), c.figures.end()); };
  for (const auto& c : kChipCases) reach(pm.chip(c.state));
  for (const auto& c : kRadioCases) reach(pm.transceiver(c.state));
  reach(pm.led(true));
  reach(board_stop1.chip(chip(ChipPowerMode::stop1, 4, 1, true)));
  ChipState pulled = chip(ChipPowerMode::run);
  // The row for the pulls is drawn on when at least one conducts, which none of the chip cases
  // above has.
  pulled.conducting_pulls = 1;
  reach(pm.chip(pulled));
  // A row added to the table without a case that draws on it fails here, under its own
  // description.
  for (const FigureRow& row : power_figures()) EXPECT_TRUE(reached.count(row.id)) << row.what;
  // count_ closes the enum, so its value is the number of figures before it; a figure left without
  // a row makes the sizes differ.
  EXPECT_EQ(power_figures().size(), static_cast<std::size_t>(Figure::count_));
}

TEST(PowerModel, TableLabelsAsTheFactsGiveThem) {
  // The chip's Run/Sleep/Stop 0/Stop 1 points and the LED are estimates; Stop 2, Standby,
  // Shutdown without RTC and the whole transceiver are confirmed.
  for (const FigureRow& row : power_figures()) {
    SCOPED_TRACE(row.what);
    EXPECT_GT(row.value, 0.0);
    EXPECT_FALSE(to_string(row.sureness).empty());
  }
  EXPECT_EQ(figure(run_per_mhz).sureness, confirmed);
  EXPECT_EQ(figure(rtc_on_lse).sureness, computed);
  // This row is derived from two others, 1.4 - 1.1 = 0.3 uA, hence the label computed. A change to
  // either Stop 2 row has to carry over to it.
  EXPECT_DOUBLE_EQ(figure(rtc_on_lse).value, figure(stop2_rtc).value - figure(stop2).value);
  EXPECT_EQ(figure(stop1_rtc_board).sureness, measured);
  EXPECT_EQ(figure(shutdown_rtc).sureness, estimate);
}

TEST(PowerModel, RunPointsAgreeWithTheHeadlinePerMhzFigure) {
  // A unit slip in the table (µA for mA) would put a point far from 100 µA/MHz.
  const double headline = figure(run_per_mhz).value;
  const std::pair<Figure, double> points[] = {
      {run_80mhz_range1, 80}, {run_24mhz_range1, 24}, {run_24mhz_range2, 24}, {run_4mhz_range1, 4}};
  for (auto [f, mhz] : points) {
    // With the present rows this gives 127.5, 129.2, 108.3 and 137.5 uA/MHz, all inside the band
    // of 100 to 150. A slip by a factor of 1000 would land far outside.
    const double per_mhz = figure(f).value / mhz;
    EXPECT_GT(per_mhz, 1.0 * headline) << figure(f).what;
    EXPECT_LT(per_mhz, 1.5 * headline) << figure(f).what;
  }
  // Sleep draws less than Run at the same clock.
  EXPECT_LT(figure(sleep_80mhz_range1).value, figure(run_80mhz_range1).value);
  EXPECT_LT(figure(sleep_4mhz).value, figure(run_4mhz_range1).value);
}

TEST(PowerModel, BoardCurrentCarriesTheWeakestLabel) {
  PowerModel pm;
  const RadioState radio{RadioMode::power_down};
  // Stop 2 with the RTC and a powered-down radio are both confirmed, and so is their sum of 2.3
  // uA.
  const auto quiet = pm.board(chip(ChipPowerMode::stop2, 4, 1, true), radio, false);
  EXPECT_DOUBLE_EQ(quiet.total_amps(), 1.4 * kUa + 900 * kNa);
  EXPECT_EQ(quiet.sureness(), confirmed);
  EXPECT_EQ(pm.board(chip(ChipPowerMode::stop2), radio, true).sureness(), estimate) << "the LED's figure";
  pm.set_led_current(2 * kMa);
  // Chosen is weaker than confirmed, so it wins here. The line after this one shows that estimate
  // is weaker still: Stop 1 hides the chosen LED value.
  EXPECT_EQ(pm.board(chip(ChipPowerMode::stop2), radio, true).sureness(), chosen);
  EXPECT_EQ(pm.board(chip(ChipPowerMode::stop1), radio, true).sureness(), estimate);
}

TEST(PowerModel, ImpossibleStatesAreRefused) {
  PowerModel pm;
  // The voltage range must be 1 or 2, and it is checked in Stop 2 as well as in run.
  EXPECT_THROW(pm.chip(chip(ChipPowerMode::run, 4, 3)), std::invalid_argument);
  EXPECT_THROW(pm.chip(chip(ChipPowerMode::stop2, 4, 0)), std::invalid_argument);
  // The transceiver's figures are not interpolated as the chip's are: a power between two table
  // steps, or a rate with no row, is an error.
  EXPECT_THROW(pm.transceiver({RadioMode::tx, -3}), std::invalid_argument);
  EXPECT_THROW(pm.transceiver({RadioMode::rx_ack, 0, 500'000}), std::invalid_argument);
  EXPECT_NO_THROW(pm.transceiver({RadioMode::standby1, 7, 42})) << "power and rate matter only in TX and RX";
  EXPECT_THROW(pm.set_led_current(-1e-3), std::invalid_argument);
  // NaN compares false with everything, so a plain test for less than zero would let it through.
  EXPECT_THROW(pm.set_led_current(std::nan("")), std::invalid_argument);
}

// ---- integration ----

// A hand-made stream: chip at 1 mA, then in Stop at 5 µA while the radio transmits for
// 0.5 ms, then the LED lights at 3 ms.
class Integrator : public ::testing::Test {
 protected:
  // A record gives the whole state from its time on and holds until the next one. What has not
  // changed must be given again, as the 5 uA of Stop is three times.
  void SetUp() override {
    in.record(0, {1 * kMa, 0, 0});
    in.record(1 * kMs, {5 * kUa, 11.3 * kMa, 0});
    in.record(1500 * kUs, {5 * kUa, 0, 0});
    in.record(3 * kMs, {5 * kUa, 0, 2 * kMa});
  }
  CurrentIntegrator in;
};

TEST_F(Integrator, ChargeAndEnergyAreExactSumsOfSteps) {
  const Currents q = in.charge(0, 4 * kMs);
  // 1 mA for 1 ms is 1 uC and 5 uA for 3 ms is 15 nC.
  EXPECT_DOUBLE_EQ(q.chip, 1e-3 * 1e-3 + 5e-6 * 3e-3);
  EXPECT_DOUBLE_EQ(q.transceiver, 11.3e-3 * 0.5e-3);
  EXPECT_DOUBLE_EQ(q.led, 2e-3 * 1e-3);
  // The three components together carry 8.665 uC, which at 3.0 V is about 26 uJ.
  EXPECT_DOUBLE_EQ(in.energy_joules(0, 4 * kMs), 3.0 * (1e-6 + 15e-9 + 5.65e-6 + 2e-6));
}

TEST_F(Integrator, AveragesOverWindowsThatCutSteps) {
  struct Case {
    Picos t0, t1;
    // The expected mean divides by the whole window, parts without current included. From 500 to
    // 1250 us the chip gives 0.5 uC at 1 mA and 1.25 nC at 5 uA, which over 0.75 ms is about 0.668
    // mA; the radio is on for a third of that time. Half of the window that opens at -1 ms lies
    // before the first sample, so 1 mA becomes 0.5 mA.
    Currents avg;
  } cases[] = {
      {0, 1 * kMs, {1 * kMa, 0, 0}},                                             // exactly one step
      {500 * kUs, 1250 * kUs, {(0.5e-6 + 5e-6 * 0.25e-3) / 0.75e-3, 11.3e-3 / 3, 0}},  // cuts two steps
      {1250 * kUs, 1750 * kUs, {5 * kUa, 11.3 * kMa / 2, 0}},
      {2 * kMs, 5 * kMs, {5 * kUa, 0, 2 * kMa * 2 / 3}},  // past the last sample: it holds
      {3 * kMs + 1, 3 * kMs + 2, {5 * kUa, 0, 2 * kMa}},  // one picosecond
      {-1 * kMs, 1 * kMs, {0.5 * kMa, 0, 0}},             // nothing before the first sample
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.t0 << ", " << c.t1 << ")");
    const Currents a = in.average(c.t0, c.t1);
    EXPECT_DOUBLE_EQ(a.chip, c.avg.chip);
    EXPECT_DOUBLE_EQ(a.transceiver, c.avg.transceiver);
    EXPECT_DOUBLE_EQ(a.led, c.avg.led);
  }
  // There is no duration to divide by, so the answer has to be plain zeros, not NaN.
  EXPECT_EQ(in.average(2 * kMs, 2 * kMs), Currents{}) << "empty window";
  EXPECT_EQ(in.charge(3 * kMs, 1 * kMs), Currents{}) << "reversed window";
}

TEST_F(Integrator, CurrentAtATime) {
  EXPECT_EQ(in.at(-1), Currents{});
  EXPECT_DOUBLE_EQ(in.at(0).chip, 1 * kMa);
  // A step takes effect exactly at its own time: one picosecond earlier the old current still
  // holds.
  EXPECT_EQ(in.at(1 * kMs - 1).transceiver, 0.0);
  EXPECT_DOUBLE_EQ(in.at(1 * kMs).transceiver, 11.3 * kMa);
  // The last step has no end, so even the largest time reads it.
  EXPECT_DOUBLE_EQ(in.at(kNever).led, 2 * kMa);
}

// A long run lets the past go: what is still kept measures as before, the past throws
// rather than reading as no current.
TEST_F(Integrator, ForgettingThePastKeepsLaterWindowsExact) {
  const Currents before = in.charge(1250 * kUs, 4 * kMs);
  // The cut falls inside the transmission that began at 1 ms. That step has to survive, or the
  // quarter millisecond from 1250 to 1500 us would lose its 11.3 mA.
  in.forget_before(1250 * kUs);
  // Of the four steps only the one at 0 goes.
  EXPECT_EQ(in.steps().size(), 3u) << "the step in force at the cut stays";
  const Currents after = in.charge(1250 * kUs, 4 * kMs);
  EXPECT_DOUBLE_EQ(after.chip, before.chip);
  EXPECT_DOUBLE_EQ(after.transceiver, before.transceiver);
  EXPECT_DOUBLE_EQ(after.led, before.led);
  EXPECT_DOUBLE_EQ(in.at(1250 * kUs).transceiver, 11.3 * kMa);
  // The step at 1 ms is still stored, but the window starts before the cut and is refused all the
  // same.
  EXPECT_THROW(in.charge(1 * kMs, 2 * kMs), std::out_of_range);
  EXPECT_THROW(in.at(0), std::out_of_range);
  // Recording goes on as usual after a cut. The next window gets 1 ms at the held 5 uA and 1 ms at
  // the new 1 mA.
  in.record(5 * kMs, {1 * kMa, 0, 0});
  EXPECT_DOUBLE_EQ(in.charge(4 * kMs, 6 * kMs).chip, 5e-6 * 1e-3 + 1e-3 * 1e-3);
}

TEST(IntegratorStream, SameTimeReplacesRepeatsMergeAndTheOrderIsChecked) {
  CurrentIntegrator in;
  in.record(0, {1 * kMa, 0, 0});
  in.record(10 * kUs, {2 * kMa, 0, 0});
  in.record(10 * kUs, {3 * kMa, 0, 0});  // the last state at a time wins
  in.record(20 * kUs, {3 * kMa, 0, 0});  // no change, no step
  // Four records leave two steps, at 0 and at 10 us.
  ASSERT_EQ(in.steps().size(), 2u);
  EXPECT_DOUBLE_EQ(in.steps()[1].amps.chip, 3 * kMa);
  EXPECT_DOUBLE_EQ(in.charge(0, 20 * kUs).chip, 1e-3 * 10e-6 + 3e-3 * 10e-6);

  in.record(20 * kUs, {1 * kMa, 0, 0});  // back to the first value at the same time as step 2
  // The record before this one made a third step at 20 us. Replacing it with 3 mA makes it equal
  // to the step at 10 us, so it has to disappear again.
  in.record(20 * kUs, {3 * kMa, 0, 0});
  EXPECT_EQ(in.steps().size(), 2u);

  EXPECT_THROW(in.record(5 * kUs, {1 * kMa, 0, 0}), std::invalid_argument);
  // The time is valid here, so it is the negative value that is refused. The call before it fails
  // on its time, which lies before the last step.
  EXPECT_THROW(in.record(30 * kUs, {-1 * kMa, 0, 0}), std::invalid_argument);
  EXPECT_THROW(in.record(30 * kUs, {std::nan(""), 0, 0}), std::invalid_argument);
}

TEST(IntegratorStream, ExactOverHoursOfPicosecondBlips) {
  // Ten hours at 30 nA with a 1 ps pulse of 11.3 mA each second: the pulses' charge is
  // 1e-9 of the total and must not drown in rounding.
  CurrentIntegrator in;
  // The record at the start of a second repeats the 30 nA already in force and adds no step after
  // the first, so a second costs two steps.
  for (Picos s = 0; s < 36'000; ++s) {
    in.record(s * kSec, {30 * kNa, 0, 0});
    in.record(s * kSec + 500 * kMs, {30 * kNa, 11.3 * kMa, 0});
    in.record(s * kSec + 500 * kMs + 1, {30 * kNa, 0, 0});
  }
  const Currents all = in.charge(0, 36'000 * kSec);
  // The components are summed apart from each other, so the tiny radio charge is checked on its
  // own and not as part of a much larger total.
  EXPECT_DOUBLE_EQ(all.chip, 30e-9 * 36'000);
  EXPECT_DOUBLE_EQ(all.transceiver, 11.3e-3 * 1e-12 * 36'000);
  EXPECT_DOUBLE_EQ(in.average(kSec / 2 + 1, kSec / 2 + 1 + kSec).transceiver, 11.3e-3 * 1e-12)
      << "a one-second window holding one pulse, cut right after one";
  // This window opens where one pulse ends and closes where the next begins, so it must read
  // exactly 0. The window above is one picosecond longer and takes in the whole pulse.
  EXPECT_EQ(in.average(kSec / 2 + 1, kSec + kSec / 2).transceiver, 0.0);
}

TEST(IntegratorStream, SurenessOfAWindowIsTheWeakestDrawnInIt) {
  PowerModel pm;
  CurrentIntegrator in;
  const RadioState radio{RadioMode::power_down};
  // record() also takes the result of board(), which brings its own label along; the steps keep it
  // for sureness().
  in.record(0, pm.board(chip(ChipPowerMode::stop2), radio, false));     // confirmed
  in.record(kSec, pm.board(chip(ChipPowerMode::run, 24), radio, true));  // estimate
  in.record(2 * kSec, pm.board(chip(ChipPowerMode::stop2), radio, false));
  // The estimate starts at exactly 1 s, which this window excludes.
  EXPECT_EQ(in.sureness(0, kSec), confirmed);
  // One picosecond of the weaker step is enough to lower the label of the whole window.
  EXPECT_EQ(in.sureness(kSec / 2, kSec + 1), estimate);
  EXPECT_EQ(in.sureness(2 * kSec, 3 * kSec), confirmed);
  EXPECT_EQ(in.steps()[1].sureness, estimate);
}

}  // namespace
}  // namespace bench
