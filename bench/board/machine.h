// The bench board: an STM32L476 (processor core and peripheral models) wired to the
// user button (PC13, pressed reads low), the user LED (PB13), the clock-monitor pin
// (PC10), the nRF24L01+ on SPI1 (CSN PA4, CE PA8, IRQ PB0), the USART2 console (PA2)
// and the supply. It runs a firmware image in virtual time and records what a person
// on the bench would see in an EventLog.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "power/power_model.h"
#include "sim/report.h"
#include "sim/scheduler.h"
#include "sim/time.h"
#include "trace/event_log.h"

namespace bench {

// The power model's name for a chip mode of the trace.
ChipPowerMode power_mode(ChipMode m);

class Bus;
class Cpu;
class ElfImage;
class LineTable;
class Rcc;
class Pwr;
class Flash;
class Rtc;
class Exti;
class Syscfg;
class GpioPort;
class Spi;
class SpiWires;
class Usart;
class Terminal;
class Nrf24;
class Air;
class Station;
class VcdWriter;
class ProgressWatch;
class ExperimentWatch;
class FirmwarePlace;

// What the board looks like for one run.
struct BoardConfig {
  bool strict = true;               // a guest error stops the run
  int msi_error_ppm = 4500;         // this board's untrimmed MSI error
  bool transceiver_fitted = true;   // false: nothing answers on SPI1
  bool miso_idle_high = true;       // MISO level with no transceiver fitted
  bool station = true;              // a receiving station is on the air
  double loss = 0.0;                // packet loss probability on the air
  std::uint64_t seed = 1;           // for the loss draws
  bool idle_skip = true;            // fast-forward proved idle loops (same results)
};

// The backup domain at power-on, for images swapped on a live board.
struct BackupDomain {
  bool lse_running = false;  // false: a cold start (the firmware resets the domain)
  std::array<std::uint32_t, 32> registers{};
};

class Machine : private Reporter {
 public:
  explicit Machine(BoardConfig config = {});
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Loads (or swaps) the image in flash; takes effect at the next reset or power-on.
  void load(const std::string& elf_path);

  // Supply on. With `backup` the backup domain is as given (a warm domain keeps the LSE
  // running); without it the start is cold.
  void power_on(const std::optional<BackupDomain>& backup = std::nullopt);

  // Timed actions, at absolute board times (>= now).
  void press_at(Picos t);      // button down
  void release_at(Picos t);    // button up
  void click_at(Picos t, Picos hold = 200 * kMs) {
    press_at(t);
    release_at(t + hold);
  }
  // The button held from now until the firmware has read it (after a cold start it reads
  // it once the 32 kHz crystal runs, about 2 s), as a person holds it until the start is
  // seen; released after kHoldButtonLimit, with a notice, by an image that never reads it.
  void hold_button_until_read();
  static constexpr Picos kHoldButtonLimit = 5 * kSec;
  void reset_at(Picos t);                  // reset pin pulse (warm start)
  void power_cut_at(Picos t);              // supply off and on again (cold start)
  void swap_image_at(Picos t, const std::string& elf_path);  // reflash, then reset

  // Runs the board for `duration` of board time. Returns false when strict mode stopped
  // the run on a guest error or the core locked up; `failure()` says why.
  bool run_for(Picos duration);
  bool run_until(Picos t);
  const std::string& failure() const { return failure_; }
  // The first fault the firmware took (or the lock-up) in the whole run, with its
  // registers; empty when it never faulted. A run can go on past one without --strict.
  const std::string& firmware_fault() const;
  // The image is the lab's firmware, whose runs are checked against its experiments' plan.
  bool is_lab_firmware() const;

  Picos now() const { return sched_.now(); }
  ChipMode mode() const { return mode_; }
  EventLog& log() { return log_; }
  const EventLog& log() const { return log_; }
  Scheduler& scheduler() { return sched_; }

  // State for tests and reports.
  std::array<std::uint32_t, 32> backup_registers() const;
  nlohmann::json variables() const;           // every global of the firmware, by name
  std::int64_t variable(const std::string& name) const;
  std::vector<std::uint8_t> variable_bytes(const std::string& name) const;
  bool pin(char port, int pin) const;
  std::uint64_t sysclk_hz() const;
  int vos_range() const;
  int flash_wait_states() const;
  // Calls a routine of the image by name, as a debugger does; the board runs meanwhile.
  std::uint32_t call(const std::string& function, const std::vector<std::uint32_t>& args = {},
                     Picos budget = 10 * kSec);

  // Direct access for tests and the CLI.
  Cpu& cpu() { return *cpu_; }
  Rcc& rcc() { return *rcc_; }
  Pwr& pwr() { return *pwr_; }
  Rtc& rtc() { return *rtc_; }
  Exti& exti() { return *exti_; }
  GpioPort& gpio(char port);
  Spi& spi() { return *spi_; }
  Usart& usart() { return *usart_; }
  Terminal& terminal() { return *terminal_; }
  Nrf24* transceiver() { return nrf_.get(); }
  Station* station() { return station_.get(); }
  Air& air() { return *air_; }
  const ElfImage& image() const { return *image_; }
  // The source lines of the image's code (read on first use; empty without debug information).
  const LineTable& lines() const;

  // The supply current: a step every time the chip, the transceiver or the LED changes
  // state, integrated exactly over board time.
  const CurrentIntegrator& current() const { return current_; }
  // Lets go of the supply current's steps that ended before `t` (a long run that
  // measures nothing before it).
  void forget_current_before(Picos t) { current_.forget_before(t); }
  const PowerModel& power_model() const { return power_; }
  PowerModel& power_model() { return power_; }

  // Records every board signal at bit level into a value-change dump from now on.
  // One-bit signals are named by function and pin (SCK_PA5), and the supply current is
  // there in amps, in total and per part.
  void attach_vcd(std::ostream& out);
  const VcdWriter* vcd() const { return vcd_.get(); }
  // Writes what is buffered up to the end of the run; call before closing the stream.
  void finish_vcd();
  std::uint64_t instructions() const;

 private:
  // Reporter, with the firmware's PC and symbol added.
  void report(ReportLevel level, std::string_view id, const std::string& what) override;

  void wire();
  void start_chip(const char* cause);   // reset of the chip (not of the backup domain)
  void chip_off();
  void clear_ram();
  // `first_due`: the earliest event that came due in the block that ended with the WFI.
  void enter_low_power(Picos first_due);
  void leave_low_power();
  void set_mode(ChipMode m);
  void emit_clock_if_changed();
  void update_current();
  void dump_currents(const Currents& a);
  ChipState chip_power_state() const;
  RadioState radio_power_state() const;
  void step(Picos end);  // one step of run_until: run the core or skip idle time
  void on_csn(bool level);
  // Counts the internal pulls held at the opposite level (they draw current) and tells
  // of each pin once.
  void check_pulls();
  // The console's line, when the USART holds back a character's level changes: the block
  // boundary (or event) up to which they would have gone out one by one.
  Picos console_horizon() const;
  bool console_unwatched() const;
  void catch_up_console() const;
  void watch_console() const;
  std::string routing_of(char port, int pin);  // "PA5 in alternate function mode AF6"

  BoardConfig config_;
  Scheduler sched_;
  EventLog log_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Rcc> rcc_;
  std::unique_ptr<Pwr> pwr_;
  std::unique_ptr<Flash> flash_;
  std::unique_ptr<Rtc> rtc_;
  std::unique_ptr<Exti> exti_;
  std::unique_ptr<Syscfg> syscfg_;
  std::unique_ptr<GpioPort> gpioa_, gpiob_, gpioc_;
  std::unique_ptr<Spi> spi_;
  std::unique_ptr<SpiWires> spi_wires_;
  std::unique_ptr<Usart> usart_;
  std::unique_ptr<Terminal> terminal_;
  std::unique_ptr<Nrf24> nrf_;
  std::unique_ptr<Air> air_;
  std::unique_ptr<Station> station_;
  std::unique_ptr<ProgressWatch> progress_;
  std::unique_ptr<ExperimentWatch> lab_;  // the lab firmware's experiment plan
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<ElfImage> image_;
  std::unique_ptr<ElfImage> next_image_;
  mutable std::unique_ptr<LineTable> lines_;  // of image_
  std::unique_ptr<FirmwarePlace> place_;      // of image_, over lines_

  PowerModel power_;
  CurrentIntegrator current_;
  std::unique_ptr<VcdWriter> vcd_;

  ChipMode mode_ = ChipMode::Off;
  bool button_pressed_ = false;
  bool hold_until_read_ = false;
  bool powered_ = false;
  bool shutdown_wakeup_armed_ = false;
  int conducting_pulls_ = 0;
  bool console_rate_reported_ = false;
  Picos tx_edge_at_ = kNever;  // time of the USART's change now on PA2, which may be past
  bool station_ack_unheard_told_ = false;
  std::uint32_t open_drain_told_ = 0;  // port A pins told of as open-drain without a pull-up
  bool spi_unrouted_reported_ = false, usart_unrouted_reported_ = false, spi_format_reported_ = false;
  std::array<std::uint16_t, 3> pulls_noticed_{};  // per port, pins already told of  // PWR internal wake-up line enabled at Shutdown entry
  std::string failure_;
  // Last clock configuration reported, to emit `clock` only on change.
  std::uint64_t last_sysclk_ = 0;
  int last_vos_ = 0, last_ws_ = -1;
  // Bytes of the current CSN-low window on SPI1.
  bool csn_low_ = false;
  std::vector<std::uint8_t> window_mosi_, window_miso_;
  Picos window_start_ = 0;
  // The log's counts at the start of a pass of a loop the core may skip, and the SPI
  // windows a pass folds into the open one.
  std::uint64_t pass_emitted_ = 0, pass_folded_ = 0, pass_folds_ = 0;
};

}  // namespace bench
