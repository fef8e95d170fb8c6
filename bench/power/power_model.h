// Supply current of the board from its state: the STM32L476, the nRF24L01+ and the user
// LED, at a 3.0 V supply. Every figure lives in one table (power_model.cpp) with how sure
// it is, so a figure can be corrected in one place and every current shown to a user can
// carry the label of the figures it comes from.
//
// The model is a pure function of plain state values; the board feeds it on every state
// change and hands the result to a CurrentIntegrator, which integrates the piecewise
// constant current exactly over virtual time.
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "sim/time.h"

namespace bench {

// How sure a figure is. Ordered from the strongest to the weakest: a figure derived from
// several others carries the weakest of their labels.
enum class Sureness : std::uint8_t {
  confirmed,  // read in the datasheet, reference manual or product specification
  computed,   // arithmetic on confirmed figures
  measured,   // third-party board measurement
  chosen,     // set by the person running the bench
  estimate,   // best recollection of the datasheet tables, not confirmed
};
std::string_view to_string(Sureness s);
constexpr Sureness weakest(Sureness a, Sureness b) { return a > b ? a : b; }

// One row per figure of the table.
enum class Figure : std::uint8_t {
  run_per_mhz,  // headline, amps per MHz; a cross-check of the per-point figures
  run_80mhz_range1,
  run_24mhz_range1,
  run_24mhz_range2,
  run_4mhz_range1,
  sleep_80mhz_range1,
  sleep_24mhz_range1,
  sleep_24mhz_range2,
  sleep_4mhz,
  stop0_rtc,
  stop1_rtc,
  stop1_rtc_board,  // the board measurement, used when asked for
  stop2,
  stop2_rtc,
  standby,
  standby_rtc,
  shutdown,
  shutdown_rtc,
  rtc_on_lse,  // Stop 2 with RTC less Stop 2 without: what the RTC and the LSE draw
  msi_pll_mode_extra,
  radio_power_down,
  radio_startup,
  radio_standby1,
  radio_standby2,
  radio_tx_0dbm,
  radio_tx_m6dbm,
  radio_tx_m12dbm,
  radio_tx_m18dbm,
  radio_tx_settling,
  radio_rx_250k,
  radio_rx_1m,
  radio_rx_2m,
  radio_rx_settling,
  led_lit,
  pull_resistor,  // one internal pull resistor held at the opposite level
  count_
};

struct FigureRow {
  Figure id;
  std::string_view what;  // what the figure is, as a person would name it
  double value;           // amps (amps per MHz for run_per_mhz)
  Sureness sureness;
};

// The whole table, in Figure order.
std::span<const FigureRow> power_figures();
const FigureRow& figure(Figure f);

// Supply voltage of the bench's current figures (chosen).
constexpr double kSupplyVolts = 3.0;

enum class ChipPowerMode : std::uint8_t { run, sleep, stop0, stop1, stop2, standby, shutdown, off, lockup };

struct ChipState {
  ChipPowerMode mode = ChipPowerMode::run;
  std::uint32_t sysclk_hz = 4'000'000;  // core clock in Run and Sleep
  int vos_range = 1;                    // 1 or 2
  bool rtc_on_lse = false;              // RTC running on the LSE
  bool msi_pll_mode = false;            // MSI locked on the LSE (MSIPLLEN)
  int conducting_pulls = 0;             // internal pulls held at the opposite level
};

enum class RadioMode : std::uint8_t {
  absent,       // no transceiver on the board
  power_down,
  startup,      // crystal start-up after PWR_UP (Tpd2stby)
  standby1,
  standby2,
  tx_settling,  // Tstby2a before a transmission
  tx,
  rx_settling,  // Tstby2a before listening (or the TX to RX turnaround)
  rx_ack,       // listening for the acknowledgement
};

struct RadioState {
  RadioMode mode = RadioMode::power_down;
  int tx_power_dbm = 0;                 // 0, -6, -12 or -18
  std::uint32_t data_rate_bps = 1'000'000;  // 250 000, 1 000 000 or 2 000 000
};

// One component's current, the figures it comes from and their weakest label.
struct ComponentCurrent {
  double amps = 0.0;
  Sureness sureness = Sureness::confirmed;
  std::vector<Figure> figures;  // empty when the part draws nothing (off, absent, LED dark)
  bool interpolated = false;    // Run/Sleep between or beyond the table's clock points
};

struct BoardCurrent {
  ComponentCurrent chip, transceiver, led;
  double total_amps() const { return chip.amps + transceiver.amps + led.amps; }
  Sureness sureness() const;
};

class PowerModel {
 public:
  // The LED's current when lit; without a call, the table's estimate.
  void set_led_current(double amps);
  // Stop 1 from the third-party board measurement instead of the datasheet estimate.
  void use_board_measurement_for_stop1(bool on) { stop1_board_ = on; }

  // Throws std::invalid_argument for a value no state can have (range 3, +3 dBm, ...).
  ComponentCurrent chip(const ChipState& s) const;
  ComponentCurrent transceiver(const RadioState& s) const;
  ComponentCurrent led(bool lit) const;
  BoardCurrent board(const ChipState& chip, const RadioState& radio, bool led_lit) const;

 private:
  ComponentCurrent run_or_sleep(bool sleep, std::uint32_t hz, int range) const;
  ComponentCurrent chip_core(const ChipState& s) const;

  double led_amps_ = -1.0;  // < 0: the table's figure
  bool stop1_board_ = false;
};

// The three currents at one moment, in amps.
struct Currents {
  double chip = 0.0, transceiver = 0.0, led = 0.0;
  double total() const { return chip + transceiver + led; }
  bool operator==(const Currents&) const = default;
};

// From this time on, until the next step, the board draws `amps`.
struct CurrentStep {
  Picos t;
  Currents amps;
  Sureness sureness;
};

// Integrates the board's current over virtual time. Samples arrive as an event stream in
// non-decreasing time; the current holds from one sample to the next (and after the last
// one), and is zero before the first. Currents are held as whole picoamps and charge as
// picoamp-picoseconds, so integrals are exact sums whatever the length of the run.
class CurrentIntegrator {
 public:
  // A sample at the time of the last one replaces it; a sample equal to the current
  // draw adds no step. Throws std::invalid_argument for a time before the last sample.
  void record(Picos t, const Currents& amps, Sureness sureness = Sureness::confirmed);
  void record(Picos t, const BoardCurrent& c);

  const std::vector<CurrentStep>& steps() const { return steps_; }
  Currents at(Picos t) const;

  // Lets go of the steps that ended before `t`, for a run that measures nothing before
  // it: a run of any length then holds a bounded history. A window or time before `t`
  // asked for afterwards throws std::out_of_range.
  void forget_before(Picos t);
  Picos kept_from() const { return kept_from_; }

  // Over [t0, t1): charge in coulombs, energy in joules at kSupplyVolts, average in amps,
  // and the weakest label of the figures drawn in the window. Empty windows give zero.
  Currents charge(Picos t0, Picos t1) const;
  double energy_joules(Picos t0, Picos t1) const;
  Currents average(Picos t0, Picos t1) const;
  Sureness sureness(Picos t0, Picos t1) const;

 private:
  using Wide = __int128;
  struct Exact {
    std::int64_t pa[3];  // chip, transceiver, LED in picoamps
    Wide charge[3];      // charge from time 0 to this step, pA x ps
  };
  void charge_until(Picos t, Wide out[3]) const;

  void check_kept(Picos t) const;

  std::vector<CurrentStep> steps_;
  std::vector<Exact> exact_;  // parallel to steps_; charge from time 0, so a forgotten past keeps it
  Picos kept_from_ = std::numeric_limits<Picos>::min();  // all kept
};

}  // namespace bench
