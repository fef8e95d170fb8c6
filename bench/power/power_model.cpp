/*
 * Holds the table of current figures, works out each part's draw from its state and integrates the
 * result over time. PowerModel picks, scales or adds table rows and returns amps together with the
 * rows used and their weakest label. CurrentIntegrator::record takes these results as steps and
 * stores, beside each one, the charge gathered up to it. A window's charge is then the difference
 * of two such running sums, however many steps lie between. The two vectors of steps and exact
 * sums must stay the same length and in the same order.
 */
#include "power/power_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

constexpr double kMa = 1e-3;
constexpr double kUa = 1e-6;
constexpr double kNa = 1e-9;
using enum Figure;
using enum Sureness;

// Stop 2 appears twice: as itself, and as the difference that gives the RTC's share.
constexpr double kStop2 = 1.1 * kUa;
// 1.4 uA less 1.1 uA leaves 0.3 uA as the RTC's share, so a change to either constant also moves
// Run, Sleep, Stop 0 and Stop 1.
constexpr double kStop2Rtc = 1.4 * kUa;

// Every current figure of the bench, typical values at 25 °C and VDD 3 V. Correct a
// figure here and everything drawn from it follows, label included.
constexpr FigureRow kFigures[] = {
    // STM32L476, Run (main regulator, from flash)
    {run_per_mhz, "Run, per MHz, LDO (headline)", 100 * kUa, confirmed},
    {run_80mhz_range1, "Run 80 MHz, PLL, range 1", 10.2 * kMa, estimate},
    {run_24mhz_range1, "Run 24 MHz, MSI, range 1", 3.1 * kMa, estimate},
    {run_24mhz_range2, "Run 24 MHz, MSI, range 2", 2.6 * kMa, estimate},
    {run_4mhz_range1, "Run 4 MHz, MSI, range 1", 0.55 * kMa, estimate},
    // Sleep (main regulator)
    {sleep_80mhz_range1, "Sleep 80 MHz, range 1", 2.7 * kMa, estimate},
    {sleep_24mhz_range1, "Sleep 24 MHz, range 1", 0.85 * kMa, estimate},
    {sleep_24mhz_range2, "Sleep 24 MHz, range 2", 0.7 * kMa, estimate},
    {sleep_4mhz, "Sleep 4 MHz", 0.2 * kMa, estimate},
    // Stop 0 (main regulator), Stop 1 and Stop 2 (low-power regulator)
    {stop0_rtc, "Stop 0, RTC on LSE", 110 * kUa, estimate},
    {stop1_rtc, "Stop 1, RTC on LSE", 5.0 * kUa, estimate},
    {stop1_rtc_board, "Stop 1, RTC on LSE, board measurement", 8.5 * kUa, measured},
    {stop2, "Stop 2 without RTC", kStop2, confirmed},
    {stop2_rtc, "Stop 2 with RTC", kStop2Rtc, confirmed},
    // Standby and Shutdown (both regulators off)
    {standby, "Standby without RTC", 120 * kNa, confirmed},
    {standby_rtc, "Standby with RTC", 420 * kNa, confirmed},
    {shutdown, "Shutdown without RTC", 30 * kNa, confirmed},
    {shutdown_rtc, "Shutdown with RTC on LSE", 0.33 * kUa, estimate},
    // Extras on top of a mode
    {rtc_on_lse, "RTC and LSE (Stop 2 with RTC less without)", kStop2Rtc - kStop2, computed},
    {msi_pll_mode_extra, "MSI PLL mode (calibration on the LSE)", 1 * kUa, estimate},
    // nRF24L01+
    {radio_power_down, "nRF24L01+ power down", 900 * kNa, confirmed},
    {radio_startup, "nRF24L01+ crystal start-up, average over 1.5 ms", 400 * kUa, confirmed},
    {radio_standby1, "nRF24L01+ standby-I", 26 * kUa, confirmed},
    {radio_standby2, "nRF24L01+ standby-II", 320 * kUa, confirmed},
    {radio_tx_0dbm, "nRF24L01+ TX at 0 dBm", 11.3 * kMa, confirmed},
    {radio_tx_m6dbm, "nRF24L01+ TX at -6 dBm", 9.0 * kMa, confirmed},
    {radio_tx_m12dbm, "nRF24L01+ TX at -12 dBm", 7.5 * kMa, confirmed},
    {radio_tx_m18dbm, "nRF24L01+ TX at -18 dBm", 7.0 * kMa, confirmed},
    {radio_tx_settling, "nRF24L01+ TX settling, average", 8.0 * kMa, confirmed},
    {radio_rx_250k, "nRF24L01+ RX at 250 kbit/s", 12.6 * kMa, confirmed},
    {radio_rx_1m, "nRF24L01+ RX at 1 Mbit/s", 13.1 * kMa, confirmed},
    {radio_rx_2m, "nRF24L01+ RX at 2 Mbit/s", 13.5 * kMa, confirmed},
    {radio_rx_settling, "nRF24L01+ RX settling, average", 8.9 * kMa, confirmed},
    // Board
    {led_lit, "User LED lit (resistor unknown)", 2 * kMa, estimate},
    // A pull-up or pull-down of about 40 kOhm (25 to 55 kOhm) with the pin held at the
    // other level by what drives it: 3 V across it.
    {pull_resistor, "internal pull resistor against the pin's level (40 kOhm)", kSupplyVolts / 40e3, estimate},
};
// With the order check below, this lets figure() use the enum value as an index. A figure added to
// the enum without a row stops the build here.
static_assert(std::size(kFigures) == static_cast<std::size_t>(Figure::count_));

// Two swapped rows would still pass the count check but give one state the current of another, so
// each row's id is compared with its position at compile time.
constexpr bool rows_in_figure_order() {
  for (std::size_t i = 0; i < std::size(kFigures); ++i)
    if (static_cast<std::size_t>(kFigures[i].id) != i) return false;
  return true;
}
static_assert(rows_in_figure_order());

// A Run or Sleep clock within 1 % of a table point is that point: the MSI's own error
// and its PLL mode on the LSE (3 997 696 Hz for 4 MHz) are not other operating points.
constexpr double kPointTolerance = 0.01;

struct ClockPoint {
  double mhz;
  Figure fig;
};

// Points must be listed by rising clock, because run_or_sleep takes the first and last as the
// limits and searches upwards between them. The arrays are static, so the returned span stays
// valid after the call.
std::span<const ClockPoint> clock_points(bool sleep, int range) {
  static constexpr ClockPoint run1[] = {{4, run_4mhz_range1}, {24, run_24mhz_range1}, {80, run_80mhz_range1}};
  static constexpr ClockPoint run2[] = {{24, run_24mhz_range2}};
  static constexpr ClockPoint sleep1[] = {{4, sleep_4mhz}, {24, sleep_24mhz_range1}, {80, sleep_80mhz_range1}};
  // The 4 MHz Sleep figure is given without a range; it serves both.
  static constexpr ClockPoint sleep2[] = {{4, sleep_4mhz}, {24, sleep_24mhz_range2}};
  if (sleep) return range == 1 ? std::span<const ClockPoint>(sleep1) : std::span<const ClockPoint>(sleep2);
  return range == 1 ? std::span<const ClockPoint>(run1) : std::span<const ClockPoint>(run2);
}

// Gathers the rows and their weakest label but leaves amps at zero for the caller to fill in. The
// label starts at confirmed, the strongest, so it never weakens the result by itself.
ComponentCurrent from(std::initializer_list<Figure> figs) {
  ComponentCurrent c;
  for (Figure f : figs) {
    c.figures.push_back(f);
    c.sureness = weakest(c.sureness, figure(f).sureness);
  }
  return c;
}

ComponentCurrent single(Figure f) {
  ComponentCurrent c = from({f});
  c.amps = figure(f).value;
  return c;
}

void add(ComponentCurrent& c, Figure f) {
  c.amps += figure(f).value;
  c.figures.push_back(f);
  c.sureness = weakest(c.sureness, figure(f).sureness);
}

// A low-power figure given with the RTC running, without the RTC's share.
ComponentCurrent with_rtc_or_not(Figure with_rtc, bool rtc) {
  if (rtc) return single(with_rtc);
  // Stop 0 without the RTC is 110 uA less 0.3 uA, or 109.7 uA. The subtracted row is listed too,
  // since the result depends on it and takes the weaker label of the two.
  ComponentCurrent c = from({with_rtc, rtc_on_lse});
  c.amps = figure(with_rtc).value - figure(rtc_on_lse).value;
  return c;
}

std::int64_t to_picoamps(double amps) {
  // The finite check rejects NaN and infinity, and the limit of 1e3 A is 1e15 pA, which fits
  // easily in 64 bits, so the rounding below cannot overflow.
  if (!std::isfinite(amps) || amps < 0 || amps > 1e3)
    throw std::invalid_argument("current sample out of range: " + std::to_string(amps) + " A");
  // Rounds to the nearest picoamp instead of truncating, so 0.33 uA becomes 330000 pA even if the
  // double product falls just short of it.
  return std::llround(amps * 1e12);
}

}  // namespace

std::string_view to_string(Sureness s) {
  switch (s) {
    case confirmed: return "confirmed";
    case computed: return "computed";
    case measured: return "measured";
    case chosen: return "chosen";
    case estimate: return "estimate";
  }
  return "?";
}

std::span<const FigureRow> power_figures() { return kFigures; }
// The index is not checked, so the argument must be a real row and not count_.
const FigureRow& figure(Figure f) { return kFigures[static_cast<std::size_t>(f)]; }

// A part that draws nothing keeps the default label, confirmed, and so does not weaken the
// board's: a dark LED leaves the label to the chip and the transceiver.
Sureness BoardCurrent::sureness() const {
  return weakest(chip.sureness, weakest(transceiver.sureness, led.sureness));
}

void PowerModel::set_led_current(double amps) {
  // Negative values are refused because a negative led_amps_ means that the table's figure
  // applies. Zero is accepted and gives a lit LED that draws nothing.
  if (!std::isfinite(amps) || amps < 0 || amps > 0.1)
    throw std::invalid_argument("LED current must be between 0 and 0.1 A, got " + std::to_string(amps));
  led_amps_ = amps;
}

// Run and Sleep: the table's figure at a table clock; between two points of the same
// range, linear interpolation; beyond the points, the nearest point scaled per MHz.
ComponentCurrent PowerModel::run_or_sleep(bool sleep, std::uint32_t hz, int range) const {
  const auto pts = clock_points(sleep, range);
  const double mhz = hz / 1e6;
  // A match returns the plain figure with its own label, not marked as interpolated. It also takes
  // out clocks equal to a table point before the cases below.
  for (const auto& p : pts)
    if (std::abs(mhz - p.mhz) <= kPointTolerance * p.mhz) return single(p.fig);

  ComponentCurrent c;
  // Run at 16 MHz in range 2 has only the 24 MHz point, so it gives 2.6 mA x 16 / 24, about 1.73
  // mA. A clock of 0 Hz gives zero.
  if (mhz < pts.front().mhz || mhz > pts.back().mhz) {
    const ClockPoint& p = mhz < pts.front().mhz ? pts.front() : pts.back();
    c = from({p.fig});
    c.amps = figure(p.fig).value * mhz / p.mhz;
  } else {
    // The clock lies strictly between the first and last points here, so a higher point exists and
    // has one before it; both `hi` and `hi - 1` are valid.
    const auto hi = std::find_if(pts.begin(), pts.end(), [&](const ClockPoint& p) { return p.mhz > mhz; });
    const ClockPoint& a = *(hi - 1);
    const ClockPoint& b = *hi;
    c = from({a.fig, b.fig});
    // Run at 48 MHz in range 1 gives w = (48 - 24) / (80 - 24), about 0.429, and so 3.1 + 0.429 x
    // 7.1, about 6.14 mA.
    const double w = (mhz - a.mhz) / (b.mhz - a.mhz);
    c.amps = figure(a.fig).value + w * (figure(b.fig).value - figure(a.fig).value);
  }
  c.interpolated = true;
  // A value worked out between or beyond points is an estimate even if the rows behind it carry a
  // stronger label.
  c.sureness = weakest(c.sureness, estimate);
  return c;
}

ComponentCurrent PowerModel::chip(const ChipState& s) const {
  ComponentCurrent c = chip_core(s);
  if (s.mode != ChipPowerMode::off)
    for (int i = 0; i < s.conducting_pulls; ++i) add(c, pull_resistor);
  return c;
}

ComponentCurrent PowerModel::chip_core(const ChipState& s) const {
  // Checked for every mode, including those whose current does not depend on the range, so a bad
  // state is reported at once and clock_points only sees 1 or 2.
  if (s.vos_range != 1 && s.vos_range != 2)
    throw std::invalid_argument("voltage range must be 1 or 2, got " + std::to_string(s.vos_range));
  ComponentCurrent c;
  switch (s.mode) {
    case ChipPowerMode::run:
    case ChipPowerMode::lockup:  // the core spins in lock-up at its Run current
    case ChipPowerMode::sleep:
      c = run_or_sleep(s.mode == ChipPowerMode::sleep, s.sysclk_hz, s.vos_range);
      // The RTC's share is added here, whereas the Stop 0 and Stop 1 rows already include it and
      // have it taken off when the RTC is idle.
      if (s.rtc_on_lse) add(c, rtc_on_lse);
      if (s.msi_pll_mode) add(c, msi_pll_mode_extra);  // the MSI runs only in Run and Sleep
      return c;
    case ChipPowerMode::stop0: return with_rtc_or_not(stop0_rtc, s.rtc_on_lse);
    case ChipPowerMode::stop1: return with_rtc_or_not(stop1_board_ ? stop1_rtc_board : stop1_rtc, s.rtc_on_lse);
    // Stop 2, Standby and Shutdown have a row for each case, so no share is added or subtracted.
    case ChipPowerMode::stop2: return single(s.rtc_on_lse ? stop2_rtc : stop2);
    case ChipPowerMode::standby: return single(s.rtc_on_lse ? standby_rtc : standby);
    case ChipPowerMode::shutdown: return single(s.rtc_on_lse ? shutdown_rtc : shutdown);
    case ChipPowerMode::off: return c;
  }
  throw std::invalid_argument("unknown chip mode");
}

ComponentCurrent PowerModel::transceiver(const RadioState& s) const {
  switch (s.mode) {
    case RadioMode::absent: return {};
    case RadioMode::power_down: return single(radio_power_down);
    case RadioMode::startup: return single(radio_startup);
    case RadioMode::standby1: return single(radio_standby1);
    case RadioMode::standby2: return single(radio_standby2);
    case RadioMode::tx_settling: return single(radio_tx_settling);
    case RadioMode::rx_settling: return single(radio_rx_settling);
    case RadioMode::tx:
      switch (s.tx_power_dbm) {
        case 0: return single(radio_tx_0dbm);
        case -6: return single(radio_tx_m6dbm);
        case -12: return single(radio_tx_m12dbm);
        case -18: return single(radio_tx_m18dbm);
      }
      // Reached when no listed power matches; without the throw, control would run on into the
      // receive case. The power is checked only while transmitting, and the data rate only while
      // listening.
      throw std::invalid_argument("transmit power must be 0, -6, -12 or -18 dBm, got " +
                                  std::to_string(s.tx_power_dbm));
    case RadioMode::rx_ack:
      switch (s.data_rate_bps) {
        case 250'000: return single(radio_rx_250k);
        case 1'000'000: return single(radio_rx_1m);
        case 2'000'000: return single(radio_rx_2m);
      }
      throw std::invalid_argument("data rate must be 250000, 1000000 or 2000000 bit/s, got " +
                                  std::to_string(s.data_rate_bps));
  }
  throw std::invalid_argument("unknown transceiver mode");
}

ComponentCurrent PowerModel::led(bool lit) const {
  if (!lit) return {};
  if (led_amps_ < 0) return single(led_lit);
  ComponentCurrent c;
  c.amps = led_amps_;
  // The amps come from set_led_current and not from a row, so the list of figures stays empty and
  // the label alone tells their origin.
  c.sureness = chosen;
  return c;
}

BoardCurrent PowerModel::board(const ChipState& c, const RadioState& r, bool led_lit) const {
  return {chip(c), transceiver(r), led(led_lit)};
}

// ---- CurrentIntegrator ----

void CurrentIntegrator::record(Picos t, const BoardCurrent& c) {
  // The three labels merge into one here, so a step carries the weakest label of the whole board
  // and not one per part.
  record(t, {c.chip.amps, c.transceiver.amps, c.led.amps}, c.sureness());
}

void CurrentIntegrator::record(Picos t, const Currents& amps, Sureness sureness) {
  // Converted before anything is changed, so a current out of range throws and leaves the recorded
  // steps as they were.
  const std::int64_t pa[3] = {to_picoamps(amps.chip), to_picoamps(amps.transceiver), to_picoamps(amps.led)};
  if (!steps_.empty() && t < steps_.back().t)
    throw std::invalid_argument("current sample at " + std::to_string(t) + " ps is before the last one at " +
                                std::to_string(steps_.back().t) + " ps");
  // Removing the old step before the comparison below matters: with 1 mA from 0 and 2 mA from 5, a
  // new 1 mA at 5 removes the second step, equals the first and adds nothing.
  if (!steps_.empty() && t == steps_.back().t) {  // the last sample at this time wins
    steps_.pop_back();
    exact_.pop_back();
  }
  if (!steps_.empty()) {
    const Exact& last = exact_.back();
    // The label must match as well, so the same current under another label starts a new step and
    // sureness() can tell the two stretches apart.
    if (std::equal(pa, pa + 3, last.pa) && steps_.back().sureness == sureness) return;
  }
  Exact e{{pa[0], pa[1], pa[2]}, {0, 0, 0}};
  if (!steps_.empty()) {
    const Exact& last = exact_.back();
    const Wide dt = t - steps_.back().t;
    // The product needs 128 bits: 10 mA is 1e10 pA and an hour is 3.6e15 ps, which makes 3.6e25,
    // far beyond a 64-bit integer.
    for (int i = 0; i < 3; ++i) e.charge[i] = last.charge[i] + static_cast<Wide>(last.pa[i]) * dt;
  }
  exact_.push_back(e);
  // Division by the exact 1e12 gives the double nearest to the whole picoamps held.
  steps_.push_back({t, {pa[0] / 1e12, pa[1] / 1e12, pa[2] / 1e12}, sureness});
}

void CurrentIntegrator::forget_before(Picos t) {
  // The limit only moves forward; an earlier or equal time changes nothing.
  if (t <= kept_from_) return;
  kept_from_ = t;
  // Keep the step in force at t.
  auto it = std::upper_bound(steps_.begin(), steps_.end(), t, [](Picos v, const CurrentStep& s) { return v < s.t; });
  if (it == steps_.begin()) return;
  // With steps at 0, 10 and 20, forgetting before 15 drops the step at 0 and keeps the one at 10,
  // which still gives the current at 15. Both vectors lose the same number of entries, and the
  // sums left behind still count from time 0.
  const auto n = std::prev(it) - steps_.begin();
  steps_.erase(steps_.begin(), steps_.begin() + n);
  exact_.erase(exact_.begin(), exact_.begin() + n);
}

void CurrentIntegrator::check_kept(Picos t) const {
  if (t < kept_from_)
    throw std::out_of_range("the supply current before " + std::to_string(kept_from_) + " ps is no longer kept (asked for " +
                            std::to_string(t) + " ps)");
}

void CurrentIntegrator::charge_until(Picos t, Wide out[3]) const {
  check_kept(t);
  out[0] = out[1] = out[2] = 0;
  // Finds the first step after t, so the one before it is in force, including a step that starts
  // exactly at t.
  const auto it = std::upper_bound(steps_.begin(), steps_.end(), t, [](Picos v, const CurrentStep& s) { return v < s.t; });
  if (it == steps_.begin()) return;
  const std::size_t i = static_cast<std::size_t>(it - steps_.begin()) - 1;
  // The stored sum is carried on from the step's start to t at the step's current, which also
  // covers any time after the last step.
  const Wide dt = t - steps_[i].t;
  for (int k = 0; k < 3; ++k) out[k] = exact_[i].charge[k] + static_cast<Wide>(exact_[i].pa[k]) * dt;
}

Currents CurrentIntegrator::at(Picos t) const {
  check_kept(t);
  const auto it = std::upper_bound(steps_.begin(), steps_.end(), t, [](Picos v, const CurrentStep& s) { return v < s.t; });
  return it == steps_.begin() ? Currents{} : std::prev(it)->amps;
}

Currents CurrentIntegrator::charge(Picos t0, Picos t1) const {
  // An empty or reversed window returns zero before the check for forgotten history, so it does
  // not throw.
  if (t1 <= t0) return {};
  Wide a[3], b[3];
  charge_until(t0, a);
  charge_until(t1, b);
  // pA x ps = 1e-24 C; the integer difference is exact, one rounding to double.
  return {static_cast<double>(b[0] - a[0]) * 1e-24, static_cast<double>(b[1] - a[1]) * 1e-24,
          static_cast<double>(b[2] - a[2]) * 1e-24};
}

// Coulombs times volts are joules: 3.6 C at 3 V is 10.8 J.
double CurrentIntegrator::energy_joules(Picos t0, Picos t1) const { return charge(t0, t1).total() * kSupplyVolts; }

Currents CurrentIntegrator::average(Picos t0, Picos t1) const {
  if (t1 <= t0) return {};
  Wide a[3], b[3];
  charge_until(t0, a);
  charge_until(t1, b);
  const double span = static_cast<double>(t1 - t0);
  // Dividing pA x ps by ps leaves pA. 1 mA for 1 ms of a 4 ms window is 1e18 / 4e9 = 2.5e8 pA, or
  // 0.25 mA.
  return {static_cast<double>(b[0] - a[0]) / span * 1e-12, static_cast<double>(b[1] - a[1]) / span * 1e-12,
          static_cast<double>(b[2] - a[2]) / span * 1e-12};
}

Sureness CurrentIntegrator::sureness(Picos t0, Picos t1) const {
  check_kept(t0);
  Sureness s = confirmed;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    // The last step has no successor and holds without end.
    const Picos end = i + 1 < steps_.size() ? steps_[i + 1].t : kNever;
    // A step counts only if it overlaps [t0, t1): one that ends at t0 or starts at t1 leaves the
    // label alone. Time before the first step adds no label.
    if (steps_[i].t < t1 && end > t0) s = weakest(s, steps_[i].sureness);
  }
  return s;
}

}  // namespace bench
