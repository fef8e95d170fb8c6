#include "board/machine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "board/experiment_watch.h"
#include "board/firmware_place.h"
#include "board/progress_watch.h"
#include "board/spi_wires.h"
#include "board/terminal.h"
#include "cpu/cpu.h"
#include "cpu/elf_image.h"
#include "debug/line_table.h"
#include "mcu/exti.h"
#include "mcu/flash.h"
#include "mcu/gpio.h"
#include "mcu/pwr.h"
#include "mcu/rcc.h"
#include "mcu/rtc.h"
#include "mcu/spi.h"
#include "mcu/syscfg.h"
#include "mcu/usart.h"
#include "radio/air.h"
#include "radio/nrf24.h"
#include "radio/station.h"
#include "sim/bus.h"
#include "sim/hex.h"
#include "trace/vcd.h"

namespace bench {

namespace {

// Board signals that appear in the trace as `pin` events.
struct TracedPin {
  char port;
  int pin;
};
// CSN (PA4) is not among them: its windows are the `spi` events.
constexpr TracedPin kTracedPins[] = {{'C', 13}, {'B', 13}, {'C', 10}, {'B', 0}, {'A', 8}};

// Time from the wake-up event to the first instruction, per mode (MSI at 24 MHz).
constexpr Picos kStopWakeup[3] = {1 * kUs, 4 * kUs, 5 * kUs};
// From the RTC wake-up to the reset vector after Shutdown (regulator and MSI start).
constexpr Picos kShutdownWakeup = 256 * kUs;
// The reset pin pulse of a person's reset button.
constexpr Picos kResetPulse = 1 * kMs;
// Alternate-function numbers of the board's serial signals on port A.
constexpr int kAfSpi1 = 5;    // PA5 SCK, PA6 MISO, PA7 MOSI
constexpr int kAfUsart2 = 7;  // PA2 TX, PA3 RX
// The terminal on the console line, and the rate error an 8N1 receiver tolerates.
constexpr double kConsoleBaud = 115200, kConsoleTolerance = 0.03;

std::string pin_name(char port, int pin) { return std::string("P") + port + std::to_string(pin); }

// The board's signals in the value-change dump, by function and pin, in the order and
// groups a person looks at them.
struct DumpedPin {
  char port;
  int pin;
  const char* function;
  const char* group;
};
constexpr DumpedPin kDumpedPins[] = {
    {'C', 13, "BUTTON", "Button, LED, clock monitor"}, {'B', 13, "LED", "Button, LED, clock monitor"},
    {'C', 10, "MONITOR", "Button, LED, clock monitor"}, {'A', 4, "CSN", "Transceiver on SPI1"},
    {'A', 5, "SCK", "Transceiver on SPI1"},              {'A', 7, "MOSI", "Transceiver on SPI1"},
    {'A', 6, "MISO", "Transceiver on SPI1"},             {'A', 8, "CE", "Transceiver on SPI1"},
    {'B', 0, "IRQ", "Transceiver on SPI1"},              {'A', 2, "TX", "Console on USART2"},
};
constexpr const char* kDumpedCurrents[] = {"I_TOTAL", "I_CHIP", "I_TRANSCEIVER", "I_LED"};

// "SCK_PA5"
std::string dump_name(char port, int pin) {
  for (const auto& d : kDumpedPins)
    if (d.port == port && d.pin == pin) return std::string(d.function) + "_" + pin_name(port, pin);
  return pin_name(port, pin);
}

}  // namespace

Machine::Machine(BoardConfig config) : config_(config) {
  Reporter& rep = *this;
  bus_ = std::make_unique<Bus>(rep);
  rcc_ = std::make_unique<Rcc>(sched_, rep);
  rcc_->set_msi_error_ppm(config_.msi_error_ppm);
  pwr_ = std::make_unique<Pwr>(sched_, rep, *rcc_);
  flash_ = std::make_unique<Flash>(sched_, rep);
  rtc_ = std::make_unique<Rtc>(sched_, rep, *rcc_);
  cpu_ = std::make_unique<Cpu>(sched_, *bus_, *rcc_, rep);
  cpu_->set_idle_skip(config_.idle_skip);
  cpu_->source_of = [this](std::uint32_t addr) { return image_ ? lines().describe(addr) : std::string(); };
  exti_ = std::make_unique<Exti>(sched_, rep, *cpu_);
  syscfg_ = std::make_unique<Syscfg>(sched_, rep);
  gpioa_ = std::make_unique<GpioPort>('A', sched_, rep);
  gpiob_ = std::make_unique<GpioPort>('B', sched_, rep);
  gpioc_ = std::make_unique<GpioPort>('C', sched_, rep);
  spi_ = std::make_unique<Spi>(sched_, rep, *rcc_);
  spi_wires_ = std::make_unique<SpiWires>(rep);
  spi_wires_->set_miso_idle(config_.transceiver_fitted || config_.miso_idle_high);
  usart_ = std::make_unique<Usart>(sched_, rep, *rcc_);
  terminal_ = std::make_unique<Terminal>(sched_);
  air_ = std::make_unique<Air>(sched_);
  air_->set_loss(config_.loss);
  air_->set_seed(config_.seed);
  if (config_.transceiver_fitted) {
    nrf_ = std::make_unique<Nrf24>(sched_, rep);
    nrf_->connect_air(*air_);
  }
  station_ = std::make_unique<Station>(*air_);
  station_->settings.present = config_.station;
  progress_ = std::make_unique<ProgressWatch>(
      ProgressWatch::Board{*cpu_, *bus_, *exti_, *syscfg_, *rtc_, *pwr_, *rcc_, sched_, rep});
  lab_ = std::make_unique<ExperimentWatch>(ExperimentWatch::Board{*cpu_, *bus_, *rcc_, *pwr_, *rtc_, rep});
  // The notes name the firmware's line that wrote a register, past inlined register access.
  progress_->place_of = lab_->place_of = [this](std::uint32_t pc) {
    if (!image_) return hex(pc);
    if (!place_) place_ = std::make_unique<FirmwarePlace>(lines(), image_->path());
    return place_->at(pc);
  };
  progress_->radio_busy = [this] {
    if (!nrf_) return false;
    const Nrf24::State s = nrf_->state();
    return s == Nrf24::State::tx_settling || s == Nrf24::State::tx || s == Nrf24::State::rx_settling ||
           s == Nrf24::State::rx_ack;
  };
  wire();
}

Machine::~Machine() = default;

GpioPort& Machine::gpio(char port) {
  switch (port) {
    case 'A': return *gpioa_;
    case 'B': return *gpiob_;
    case 'C': return *gpioc_;
  }
  throw std::invalid_argument(std::string("no GPIO port ") + port + " on this board");
}

void Machine::wire() {
  // Address map of the blocks the firmware uses, each behind its bus clock.
  bus_->map(0x40002800, 0x400, *rtc_);  // RTC: APB interface always clocked on the L476
  bus_->map(0x40004400, 0x400, *usart_, [this] { return rcc_->usart2_clock_on(); }, false, "RCC_APB1ENR1.USART2EN");
  bus_->map(0x40007000, 0x400, *pwr_, [this] { return rcc_->pwr_clock_on(); }, false, "RCC_APB1ENR1.PWREN");
  // Who reads or sets up the console's pin (GPIOA, SYSCFG, EXTI) sees its changes one by one.
  bus_->map(0x40010000, 0x30, *syscfg_, [this] {
    watch_console();
    return rcc_->syscfg_clock_on();
  }, false, "RCC_APB2ENR.SYSCFGEN");
  bus_->map(0x40010400, 0x400, *exti_, [this] {
    watch_console();
    return true;  // EXTI has no clock enable
  });
  bus_->map(0x40013000, 0x400, *spi_, [this] { return rcc_->spi1_clock_on(); }, false, "RCC_APB2ENR.SPI1EN");
  bus_->map(0x40021000, 0x400, *rcc_);
  bus_->map(0x40022000, 0x400, *flash_);
  // A GPIO write with the port clock off leaves a pin unconfigured: a guest error.
  bus_->map(0x48000000, 0x400, *gpioa_, [this] {
    watch_console();
    return rcc_->gpio_clock_on(0);
  }, true, "RCC_AHB2ENR.GPIOAEN");
  bus_->map(0x48000400, 0x400, *gpiob_, [this] { return rcc_->gpio_clock_on(1); }, true, "RCC_AHB2ENR.GPIOBEN");
  bus_->map(0x48000800, 0x400, *gpioc_, [this] { return rcc_->gpio_clock_on(2); }, true, "RCC_AHB2ENR.GPIOCEN");
  bus_->on_write = [this](std::uint32_t addr) {
    progress_->register_written(addr);
    lab_->register_written(addr);
    if ((addr & 0xFFFFF000u) == 0x48000000u) check_pulls();  // GPIOA..C: a pull set or cleared
    if ((addr & 0xFFFFF000u) == 0x40021000u || (addr & 0xFFFFFC00u) == 0x40007000u ||
        (addr & 0xFFFFFC00u) == 0x40022000u)
      emit_clock_if_changed();
  };
  pwr_->on_range_change = [this] { emit_clock_if_changed(); };
  rcc_->subscribe([this] {
    emit_clock_if_changed();
    update_current();  // the RTC clock and the MSI PLL mode draw current too
  });

  // Backup domain: RTC and BDCR writes need the PWR backup access.
  rcc_->backup_access = [this] { return pwr_->backup_access(); };
  rtc_->backup_access = [this] { return pwr_->backup_access(); };
  rcc_->on_backup_domain_reset = [this] { rtc_->backup_domain_reset(); };
  rtc_->on_backup_write = [this](int reg, std::uint32_t value) {
    log_.emit(now(), BackupEvent{reg, value});
  };
  rtc_->on_wakeup_signal = [this](bool level) {
    exti_->set_line(20, level);
    if (!level) {
      pwr_->internal_wakeup_cleared();
      return;
    }
    if (pwr_->internal_wakeup_enabled()) pwr_->internal_wakeup_event();
    if (mode_ == ChipMode::Shutdown && shutdown_wakeup_armed_) {
      shutdown_wakeup_armed_ = false;
      sched_.after(kShutdownWakeup, [this] {
        if (mode_ == ChipMode::Shutdown) start_chip("shutdown-wakeup");
      }, Scheduler::Reach::Chip);
    }
  };

  // Pins: trace the board signals, route GPIO levels to the EXTI lines, the
  // transceiver's CSN and CE, and the console's line to the terminal.
  for (char port : {'A', 'B', 'C'}) {
    gpio(port).on_level_change = [this, port](int pin, bool level) {
      // A change the USART sent late keeps its own time; any other comes after those due.
      const bool console_edge = port == 'A' && pin == 2 && tx_edge_at_ != kNever;
      if (!console_edge) catch_up_console();
      const Picos t = console_edge ? tx_edge_at_ : now();
      for (const auto& p : kTracedPins)
        if (p.port == port && p.pin == pin)
          log_.emit(now(), PinEvent{pin_name(port, pin), level});
      if (vcd_) {
        for (const auto& p : kTracedPins)
          if (p.port == port && p.pin == pin) vcd_->change(now(), dump_name(port, pin), level);
        // SCK and MOSI are drawn bit by bit by the wires while SPI1 owns them.
        const bool spi_pin = port == 'A' && (pin == 5 || pin == 7);
        if ((port == 'A' && (pin == 4 || pin == 2)) || (spi_pin && !gpioa_->routed_to(pin, kAfSpi1)))
          vcd_->change(t, dump_name(port, pin), level);
      }
      if (port == 'B' && pin == 13) {
        update_current();
        if (level) lab_->led_lit();
      }
      check_pulls();
      if (port == 'A' && pin == 2) terminal_->line_level(t, level);
      if (port == 'A' && pin == 4) on_csn(level);
      if (port == 'A' && pin == 8 && nrf_) nrf_->set_ce(level);
    };
    gpio(port).on_input_change = [this, port](int pin, bool level) {
      if (syscfg_->exti_port(pin) == port - 'A') exti_->set_line(pin, level);
    };
  }
  // A line moved to another port follows that pin's input from then on.
  syscfg_->on_exti_source_change = [this](int line, int port) {
    exti_->set_line(line, port <= 2 && gpio(static_cast<char>('A' + port)).input(line));
  };

  gpioc_->on_input_read = [this] {
    if (!hold_until_read_) return;
    hold_until_read_ = false;
    release_at(now());
  };

  if (nrf_)
    spi_wires_->connect({[this] { return nrf_->next_out(); }, [this](std::uint8_t b) { nrf_->exchange(b); }});
  spi_wires_->on_edge = [this](Picos t, SpiWires::Line line, bool level) {
    static const char* const names[] = {"SCK_PA5", "MOSI_PA7", "MISO_PA6"};
    catch_up_console();
    if (vcd_) vcd_->change(t, names[line], level);
  };
  spi_->exchange = [this](const Spi::Frame& f) {
    SpiWires::Routing r;
    r.sck = gpioa_->routed_to(5, kAfSpi1);
    r.miso = gpioa_->routed_to(6, kAfSpi1);
    r.mosi = gpioa_->routed_to(7, kAfSpi1);
    r.sck_pin = gpioa_->level(5);
    r.miso_pin = gpioa_->input(6);
    r.mosi_pin = gpioa_->level(7);
    // An open-drain output with no pull-up only pulls low: its line never rises, so the
    // transceiver sees the clock or the data stuck low.
    for (const int pin : {5, 7}) {
      bool& routed = pin == 5 ? r.sck : r.mosi;
      if (!routed || !gpioa_->open_drain(pin) || gpioa_->pull(pin) == GpioPort::Pull::Up) continue;
      routed = false;
      (pin == 5 ? r.sck_pin : r.mosi_pin) = false;
      if (((open_drain_told_ >> pin) & 1) == 0) {
        open_drain_told_ |= 1u << pin;
        notice("gpio.open-drain-undriven", std::string("SPI1 ") + (pin == 5 ? "SCK" : "MOSI") + " on " +
                                               pin_name('A', pin) +
                                               " is an open-drain output with no pull-up: it only pulls the line "
                                               "low and nothing pulls it high, so the transceiver sees it stuck low");
      }
    }
    if (!(r.sck && r.mosi && r.miso) && !spi_unrouted_reported_) {
      spi_unrouted_reported_ = true;
      const char* what = !r.sck ? "SCK does not reach PA5" : !r.mosi ? "MOSI does not reach PA7" : "MISO does not come from PA6";
      const int pin = !r.sck ? 5 : !r.mosi ? 7 : 6;
      notice("spi.pin-not-routed", std::string("SPI1 ") + what + " (" + routing_of('A', pin) + "): the transceiver sees the pin's own level");
    }
    if (csn_low_ && nrf_ && (f.cpol || f.cpha || f.lsb_first || f.bits != 8) && !spi_format_reported_) {
      spi_format_reported_ = true;
      notice("spi.frame-format", "SPI1 frame in mode " + std::to_string((f.cpol ? 2 : 0) + (f.cpha ? 1 : 0)) + ", " +
             (f.lsb_first ? "LSB" : "MSB") + " first, " + std::to_string(f.bits) +
             " bits: the transceiver takes mode 0, MSB first, 8-bit bytes, and acts on the bits it samples");
    }
    const std::uint16_t in = spi_wires_->frame(f, r);
    if (csn_low_) {
      window_mosi_.push_back(static_cast<std::uint8_t>(f.out));
      window_miso_.push_back(static_cast<std::uint8_t>(in));
      if (f.bits > 8) {
        window_mosi_.push_back(static_cast<std::uint8_t>(f.out >> 8));
        window_miso_.push_back(static_cast<std::uint8_t>(in >> 8));
      }
    }
    return in;
  };
  if (nrf_) nrf_->on_irq = [this](bool level) { gpiob_->drive_input(0, level); };

  // The console reaches the terminal through PA2 in its USART2 function. With the fast
  // paths on, a character no one watches bit by bit takes one event: its changes reach
  // the pin, the dump and the terminal when someone looks, each with its own time.
  usart_->on_tx_level = [this](Picos t, bool level) {
    tx_edge_at_ = t;
    gpioa_->drive_af(2, kAfUsart2, level);
    tx_edge_at_ = kNever;
  };
  usart_->character_level = config_.idle_skip;
  usart_->edges_unwatched = [this] { return console_unwatched(); };
  usart_->horizon = [this] { return console_horizon(); };
  terminal_->before_sampling = [this](Picos t) { usart_->catch_up(t); };
  terminal_->on_idle = [this] { watch_console(); };  // it waits for the next start bit
  // A divider computed for another clock: the terminal decodes garbage. Said once.
  usart_->on_tx_char = [this](std::uint8_t, Picos, Picos bit_time) {
    if (!gpioa_->routed_to(2, kAfUsart2) && !usart_unrouted_reported_) {
      usart_unrouted_reported_ = true;
      notice("usart.pin-not-routed", "USART2 TX does not reach PA2 (" + routing_of('A', 2) + "): the terminal sees the idle line");
    }
    if (console_rate_reported_ || bit_time == 0) return;
    const double baud = static_cast<double>(kSec) / static_cast<double>(bit_time);
    if (std::abs(baud / kConsoleBaud - 1.0) <= kConsoleTolerance) return;
    console_rate_reported_ = true;
    notice("usart.baud-rate", "USART2 sends at " + std::to_string(static_cast<long>(baud + 0.5)) + " baud, " +
           std::to_string(static_cast<int>((baud / kConsoleBaud - 1.0) * 100.0)) +
           " % off the terminal's 115200: it receives garbage and framing errors");
  };
  if (nrf_) nrf_->on_state_change = [this](Nrf24::State) { update_current(); };
  terminal_->on_line = [this](const Terminal::Line& line) {
    log_.emit(line.t, UartEvent{line.text, line.cut, line.unended});
  };
  // The terminal's errors are the board's, not the firmware's: told without a place, so
  // that they fold into one note with their count.
  terminal_->on_receive_error = [this](const char* id, const std::string& what) {
    if (!quiet()) log_.emit(now(), DiagEvent{DiagLevel::Notice, what, 0, "", "", id});
  };

  station_->on_ignored = [this](const std::string& why) { notice("station.frame-ignored", why); };
  air_->on_ack_unheard = [this](const AirPacket& p, const AirPacket& ack) {
    if (ack.sender != station_->settings.name || station_ack_unheard_told_) return;
    station_ack_unheard_told_ = true;
    notice("station.ack-unheard", ack.sender + ": took the frame to " + hex_bytes(p.address) +
                                      " and answered with an ACK from that address; the transmitter did not take it");
  };
  air_->on_packet = [this](const AirPacket& p, int attempt, bool acked) {
    log_.emit(now(), RadioEvent{hex_bytes(p.payload), attempt, acked, p.channel});
  };

  // Where the firmware may stop making progress: the watch says why.
  cpu_->on_exception_entry = [this](int e, std::uint32_t handler) { progress_->exception_entered(e, handler); };
  cpu_->on_thread_resumed = [this] { progress_->thread_resumed(); };
  cpu_->on_idle_loop = [this](std::uint32_t head, std::uint32_t polled) { progress_->idle_loop(head, polled); };

  // A loop that repeats a device exchange (a STATUS poll) may have passes counted as run
  // while the transceiver is deselected and between commands, no waveform is dumped, and
  // a pass's only output is the SPI window that folds into the log's open one.
  cpu_->set_repeat_hooks({
      [this] { return !vcd_ && !csn_low_ && (!nrf_ || nrf_->repeats_unchanged()); },
      [this] {
        pass_emitted_ = log_.emitted();
        pass_folded_ = log_.folded();
      },
      [this] {
        pass_folds_ = log_.folded() - pass_folded_;
        return log_.emitted() - pass_emitted_ == pass_folds_ && (pass_folds_ == 0 || log_.open_is(EventKind::spi));
      },
      [this](std::uint64_t passes, const std::function<Picos(Picos)>& later) {
        if (pass_folds_) log_.repeat_open(passes * pass_folds_, later(log_.open_last_t()));
      }});

  cpu_->on_reset_request = [this] {
    sched_.after(0, [this] { start_chip("software"); }, Scheduler::Reach::Chip);
  };
}

void Machine::on_csn(bool level) {
  if (nrf_) nrf_->set_csn(level);
  spi_wires_->select(now(), !level);
  if (!level && !csn_low_) {
    csn_low_ = true;
    window_start_ = now();
    window_mosi_.clear();
    window_miso_.clear();
  } else if (level && csn_low_) {
    csn_low_ = false;
    // CSN up while SPI1 still shifts: the transceiver drops the partial byte, and the
    // command ends with the bytes it had whole.
    if (const Spi::Frame* f = spi_->shifting_frame(); f && nrf_ && f->bit_time > 0) {
      const Picos into = now() > f->start ? now() - f->start : 0;
      const auto seen = static_cast<unsigned>(std::min<Picos>(into / f->bit_time, f->bits));
      notice("spi.csn-mid-frame", "CSN (PA4) raised while SPI1 was still shifting a frame (" + hex(f->out) +
                                      "): the transceiver saw " + std::to_string(seen) + " of its " +
                                      std::to_string(f->bits) + " bits and drops them; the command " +
                                      (window_mosi_.empty() ? std::string("is lost")
                                                            : "ends after " + std::to_string(window_mosi_.size()) +
                                                                  " whole byte(s)") +
                                      ": wait until BSY=0 before raising CSN");
    }
    // A run of identical windows (a status poll: up to a million of them) folds into one
    // event in the log, as a logic analyser compresses repeats.
    log_.emit(now(), SpiEvent{window_mosi_, window_miso_, window_start_});
  }
}

void Machine::load(const std::string& elf_path) {
  auto image = std::make_unique<ElfImage>(elf_path);
  if (!powered_) {
    image_ = std::move(image);
    place_.reset();
    lines_.reset();
    cpu_->load(*image_);
  } else {
    next_image_ = std::move(image);
  }
}

void Machine::power_on(const std::optional<BackupDomain>& backup) {
  if (!image_) throw std::logic_error("no image loaded");
  const bool lse = backup && backup->lse_running;
  rcc_->power_on_reset(lse);
  rtc_->backup_domain_reset();
  if (backup)
    for (int i = 0; i < 32; ++i) rtc_->set_backup(i, backup->registers[i]);
  if (nrf_) nrf_->power_on_reset();
  powered_ = true;  // from here on the board draws current
  start_chip("power-on");
}

void Machine::start_chip(const char* cause) {
  catch_up_console();  // the pin's changes so far, before the reset moves PA2
  terminal_->cut_line();  // a software reset or a wake-up from Shutdown stops the console too
  if (next_image_) {
    image_ = std::move(next_image_);
    place_.reset();
    lines_.reset();
    cpu_->load(*image_);
  }
  log_.emit(now(), ResetEvent{cause});
  const bool memory_lost = std::string(cause) != "pin" && std::string(cause) != "software";
  rcc_->set_reset_cause(cause);
  rcc_->reset();
  pwr_->reset();
  flash_->reset();
  exti_->reset();
  syscfg_->reset();
  gpioa_->reset();
  gpiob_->reset();
  gpioc_->reset();
  spi_->reset();
  usart_->reset();
  rtc_->reset();
  if (memory_lost) clear_ram();
  cpu_->reset();
  progress_->reset();
  lab_->reset();
  // The board's own drivers of the MCU pins after the reset.
  gpioc_->drive_input(13, !button_pressed_);
  if (nrf_) gpiob_->drive_input(0, nrf_->irq_level());
  // The transceiver module holds CSN high and CE low while the MCU pins float; the
  // terminal's receiver holds the console line at its idle level.
  gpioa_->drive_input(2, true);
  gpioa_->drive_input(4, true);
  gpioa_->drive_input(8, false);
  on_csn(gpioa_->level(4));
  if (nrf_) nrf_->set_ce(gpioa_->level(8));
  shutdown_wakeup_armed_ = false;
  check_pulls();
  set_mode(ChipMode::Run);
  last_sysclk_ = 0;
  emit_clock_if_changed();
}

void Machine::clear_ram() {
  cpu_->clear_sram();  // SRAM1 and SRAM2 lose their content without supply
}

void Machine::chip_off() {
  set_mode(ChipMode::Off);
  rcc_->enter_shutdown();
}

void Machine::press_at(Picos t) {
  sched_.at(t, [this] {
    button_pressed_ = true;
    lab_->button_pressed();
    gpioc_->drive_input(13, false);
  });
}

void Machine::hold_button_until_read() {
  press_at(now());
  hold_until_read_ = true;
  sched_.at(now() + kHoldButtonLimit, [this] {
    if (!hold_until_read_) return;
    hold_until_read_ = false;
    notice("button.not-read", "the firmware did not read the held button within 5 s; released");
    release_at(now());
  });
}

void Machine::release_at(Picos t) {
  sched_.at(t, [this] {
    button_pressed_ = false;
    gpioc_->drive_input(13, true);
  });
}

void Machine::reset_at(Picos t) {
  sched_.at(t, [this] {
    set_mode(ChipMode::Off);
    sched_.after(kResetPulse, [this] { start_chip("pin"); }, Scheduler::Reach::Chip);
  }, Scheduler::Reach::Chip);
}

void Machine::power_cut_at(Picos t) {
  sched_.at(t, [this] {
    chip_off();
    rtc_->backup_domain_reset();
    rcc_->power_on_reset(false);
    if (nrf_) nrf_->power_on_reset();
    sched_.after(kResetPulse, [this] { start_chip("power-on"); }, Scheduler::Reach::Chip);
  }, Scheduler::Reach::Chip);
}

void Machine::swap_image_at(Picos t, const std::string& elf_path) {
  auto image = std::make_shared<std::unique_ptr<ElfImage>>(std::make_unique<ElfImage>(elf_path));
  sched_.at(t, [this, image] {
    next_image_ = std::move(*image);
    set_mode(ChipMode::Off);
    sched_.after(kResetPulse, [this] { start_chip("pin"); }, Scheduler::Reach::Chip);
  }, Scheduler::Reach::Chip);
}

ChipPowerMode power_mode(ChipMode m) {
  switch (m) {
    case ChipMode::Run: return ChipPowerMode::run;
    case ChipMode::Lockup: return ChipPowerMode::lockup;
    case ChipMode::Sleep: return ChipPowerMode::sleep;
    case ChipMode::Stop0: return ChipPowerMode::stop0;
    case ChipMode::Stop1: return ChipPowerMode::stop1;
    case ChipMode::Stop2: return ChipPowerMode::stop2;
    case ChipMode::Shutdown: return ChipPowerMode::shutdown;
    case ChipMode::Off: break;
  }
  return ChipPowerMode::off;
}

void Machine::set_mode(ChipMode m) {
  if (m == mode_) return;
  mode_ = m;
  if (m == ChipMode::Off) {
    usart_->reset();        // held in reset, the USART stops driving TX at once
    terminal_->cut_line();  // and the line it was sending ends there
  }
  log_.emit(now(), ModeEvent{m});
  update_current();
}

ChipState Machine::chip_power_state() const {
  ChipState c;
  c.mode = power_mode(mode_);
  c.sysclk_hz = static_cast<std::uint32_t>(rcc_->sysclk_hz());
  c.vos_range = pwr_->vos_range();
  c.rtc_on_lse = rcc_->rtc_clock_running();
  c.msi_pll_mode = rcc_->msi_pll_mode();
  c.conducting_pulls = conducting_pulls_;
  return c;
}

std::string Machine::routing_of(char port, int pin) {
  GpioPort& g = gpio(port);
  static const char* const modes[] = {"input", "output", "alternate function", "analog"};
  std::string out = pin_name(port, pin) + " in " + modes[static_cast<int>(g.mode(pin))] + " mode";
  if (g.mode(pin) == GpioPort::Mode::Alternate) out += " AF" + std::to_string(g.af(pin));
  return out;
}

void Machine::check_pulls() {
  int n = 0;
  for (char port : {'A', 'B', 'C'}) {
    const GpioPort& g = gpio(port);
    const std::uint32_t up = g.pulled(GpioPort::Pull::Up), down = g.pulled(GpioPort::Pull::Down);
    const std::uint32_t against = (up & ~g.levels()) | (down & g.levels());
    n += __builtin_popcount(against);
    // A pull-up on a line that idles high (the button, the active-low IRQ) draws only
    // while the line is asserted: the usual design, not told.
    const std::uint32_t idles_high = port == 'C' ? 1u << 13 : port == 'B' ? 1u << 0 : 0;
    std::uint16_t& told = pulls_noticed_[port - 'A'];
    for (std::uint32_t fresh = against & ~(idles_high & up) & ~told; fresh; fresh &= fresh - 1) {
      const int pin = __builtin_ctz(fresh);
      told |= static_cast<std::uint16_t>(1u << pin);
      const bool pull_up = (up >> pin) & 1;
      const char* holder = port == 'C' && pin == 13  ? " by the button's external pull-up"
                           : port == 'B' && pin == 0 ? " by the transceiver's IRQ output"
                           : port == 'B' && pin == 13 ? " by its output, against the LED"
                                                      : "";
      notice("gpio.pull-draws-current", pin_name(port, pin) + ": internal pull-" + (pull_up ? "up" : "down") + " against the pin held " +
             (pull_up ? "low" : "high") + holder + ": it draws " +
             std::to_string(static_cast<int>(figure(Figure::pull_resistor).value * 1e6 + 0.5)) + " uA (" +
             std::string(to_string(figure(Figure::pull_resistor).sureness)) + ") as long as it lasts");
    }
  }
  if (n == conducting_pulls_) return;
  conducting_pulls_ = n;
  update_current();
}

Picos Machine::console_horizon() const {
  const Picos event = sched_.event_time();
  return event != kNever ? event : cpu_->boundary_time();
}

bool Machine::console_unwatched() const {
  // A pull on PA2 draws current while the line is held against it; EXTI2 on port A may
  // latch an edge: both see each level change at its time.
  const std::uint32_t pulled = gpioa_->pulled(GpioPort::Pull::Up) | gpioa_->pulled(GpioPort::Pull::Down);
  return !((pulled >> 2) & 1) && !(syscfg_->exti_port(2) == 0 && exti_->detects_edges(2));
}

void Machine::watch_console() const { usart_->watch_edges(); }

void Machine::catch_up_console() const {
  // Not from inside one of its own changes: the rest follow that one, in order.
  if (tx_edge_at_ == kNever && usart_->deferring()) usart_->catch_up(console_horizon());
}

RadioState Machine::radio_power_state() const {
  RadioState r;
  if (!nrf_) {
    r.mode = RadioMode::absent;
    return r;
  }
  switch (nrf_->state()) {
    case Nrf24::State::power_down: r.mode = RadioMode::power_down; break;
    case Nrf24::State::startup: r.mode = RadioMode::startup; break;
    case Nrf24::State::standby1: r.mode = RadioMode::standby1; break;
    case Nrf24::State::standby2: r.mode = RadioMode::standby2; break;
    case Nrf24::State::tx_settling: r.mode = RadioMode::tx_settling; break;
    case Nrf24::State::tx: r.mode = RadioMode::tx; break;
    case Nrf24::State::rx_settling: r.mode = RadioMode::rx_settling; break;
    case Nrf24::State::rx_ack: r.mode = RadioMode::rx_ack; break;
  }
  r.tx_power_dbm = nrf_->tx_power_dbm();
  r.data_rate_bps = nrf_->data_rate_bps();
  return r;
}

void Machine::update_current() {
  if (!powered_) return;
  const BoardCurrent c = power_.board(chip_power_state(), radio_power_state(), gpiob_->level(13));
  const std::size_t steps = current_.steps().size();
  current_.record(now(), c);
  const bool changed = current_.steps().size() != steps || (steps > 0 && current_.steps().back().t == now());
  if (!changed) return;
  const Currents a = current_.at(now());
  log_.emit(now(), CurrentEvent{a, c.sureness()});
  if (vcd_) dump_currents(a);
}

void Machine::attach_vcd(std::ostream& out) {
  std::vector<VcdSignal> signals;
  for (const auto& d : kDumpedPins) {
    const std::string n = pin_name(d.port, d.pin);
    bool level = false;
    if (powered_)
      level = n == "PA6" ? true : this->pin(d.port, d.pin);
    else
      level = n == "PC13" || n == "PA4" || n == "PA2" || n == "PA6";
    signals.push_back({dump_name(d.port, d.pin), level, d.group});
  }
  for (const char* name : kDumpedCurrents) signals.push_back({name, false, "Supply current (A)", true});
  vcd_ = std::make_unique<VcdWriter>(out, signals);
  if (powered_) dump_currents(current_.at(now()));
}

void Machine::dump_currents(const Currents& a) {
  catch_up_console();
  const std::size_t first = vcd_->signal(kDumpedCurrents[0]);
  const double values[] = {a.total(), a.chip, a.transceiver, a.led};
  for (std::size_t i = 0; i < std::size(values); ++i) vcd_->change_real(now(), first + i, values[i]);
}

void Machine::finish_vcd() {
  catch_up_console();
  if (vcd_) vcd_->finish(now());
}

void Machine::emit_clock_if_changed() {
  // Nothing to report while the clocks are stopped (Stop, Shutdown, reset held).
  if (mode_ == ChipMode::Off || mode_ == ChipMode::Shutdown || rcc_->hclk_hz() == 0) return;
  const std::uint64_t sys = rcc_->sysclk_hz();
  const int vos = pwr_->vos_range();
  const int ws = flash_->latency();
  if (sys == last_sysclk_ && vos == last_vos_ && ws == last_ws_) return;
  last_sysclk_ = sys;
  last_vos_ = vos;
  last_ws_ = ws;
  if (rcc_->hclk_hz() > 0) flash_->check_latency(rcc_->hclk_hz(), vos);
  update_current();
  log_.emit(now(), ClockEvent{sys, rcc_->hclk_hz(), vos, ws, rcc_->sysclk_source(), rcc_->msi_pll_mode()});
}

void Machine::enter_low_power(Picos first_due) {
  if (!cpu_->sleepdeep()) {
    set_mode(ChipMode::Sleep);
    progress_->sleep_entered(ChipMode::Sleep);
    lab_->low_power_entered(ChipMode::Sleep);
    return;
  }
  // The block that ended with the WFI ran at once; an interrupt made pending by an event
  // within it is placed by the event's time. Before the WFI's own cycle, the core took it
  // first and executes the WFI on its return (deep sleep then, its wake-ups unchanged);
  // within that cycle, the WFI finds it pending and does not sleep.
  const std::uint64_t hz = rcc_->hclk_hz();
  const Picos wfi_cycle = hz ? static_cast<Picos>(kSec / hz) : 0;
  if (cpu_->wakeup_pending() && first_due < now() - wfi_cycle && cpu_->retry_wfi()) return;
  const int lpms = pwr_->lpms();
  // Stop is not entered while a wake-up source is already pending: the core goes on.
  if (lpms <= 2 && (exti_->wakeup_pending() || rtc_->wakeup_flag())) {
    notice("stop.entry-ignored", "Stop entry ignored: an EXTI line or the RTC wake-up flag is pending");
    cpu_->resume();
    return;
  }
  if (cpu_->wakeup_pending()) {
    cpu_->resume();
    return;
  }
  if (lpms <= 2) {
    rcc_->enter_stop();
    set_mode(lpms == 0 ? ChipMode::Stop0 : lpms == 1 ? ChipMode::Stop1 : ChipMode::Stop2);
    progress_->sleep_entered(mode_);
    lab_->low_power_entered(mode_);
    return;
  }
  if (lpms == 3) unmodelled("Standby mode (LPMS=3) entered as Shutdown");
  shutdown_wakeup_armed_ = pwr_->internal_wakeup_enabled();
  progress_->sleep_entered(ChipMode::Shutdown);  // while the RTC and PWR still read as set up
  lab_->low_power_entered(ChipMode::Shutdown);
  rcc_->enter_shutdown();
  set_mode(ChipMode::Shutdown);
  // Everything but the backup domain loses power; the transceiver keeps its own supply.
  usart_->reset();
  spi_->reset();
  gpioa_->reset();
  gpiob_->reset();
  gpioc_->reset();
  exti_->reset();
  check_pulls();
}

void Machine::leave_low_power() {
  if (mode_ == ChipMode::Stop0 || mode_ == ChipMode::Stop1 || mode_ == ChipMode::Stop2) {
    const int n = mode_ == ChipMode::Stop0 ? 0 : mode_ == ChipMode::Stop1 ? 1 : 2;
    sched_.advance_to(now() + kStopWakeup[n]);
    rcc_->exit_stop();
  }
  set_mode(ChipMode::Run);
  cpu_->resume();
}

const std::string& Machine::firmware_fault() const { return cpu_->first_fault(); }

bool Machine::is_lab_firmware() const { return lab_->is_lab_firmware(); }

bool Machine::run_for(Picos duration) { return run_until(now() + duration); }

bool Machine::run_until(Picos end) {
  while (now() < end && failure_.empty() && !cpu_->halted()) step(end);
  // Due events at the very end (a press scheduled exactly at `end`).
  if (failure_.empty()) sched_.run_due();
  return failure_.empty();
}

void Machine::step(Picos end) {
  const Picos deadline = std::min(end, sched_.next_deadline());
  switch (mode_) {
    case ChipMode::Run: {
      // The core runs the events that touch devices only on its way, and stops for the others.
      const Cpu::Stop stop = cpu_->run_until(end);
      const Picos first_due = sched_.next_deadline();
      sched_.run_due();
      if (mode_ != ChipMode::Run) return;  // an event reset or cut the chip meanwhile
      if (stop == Cpu::Stop::Wfi)
        enter_low_power(first_due);
      else if (stop == Cpu::Stop::Lockup)
        set_mode(ChipMode::Lockup);
      return;
    }
    case ChipMode::Sleep:
    case ChipMode::Stop0:
    case ChipMode::Stop1:
    case ChipMode::Stop2:
      if (cpu_->wakeup_pending()) {
        leave_low_power();
        return;
      }
      [[fallthrough]];
    default:
      // Nothing executes: jump straight to the next event.
      sched_.advance_to(deadline);
      sched_.run_due();
  }
}

std::array<std::uint32_t, 32> Machine::backup_registers() const {
  std::array<std::uint32_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = rtc_->backup(i);
  return out;
}

bool Machine::pin(char port, int pin) const {
  catch_up_console();
  switch (port) {
    case 'A': return gpioa_->level(pin);
    case 'B': return gpiob_->level(pin);
    case 'C': return gpioc_->level(pin);
  }
  return false;
}

std::uint64_t Machine::sysclk_hz() const { return rcc_->sysclk_hz(); }
int Machine::vos_range() const { return pwr_->vos_range(); }
int Machine::flash_wait_states() const { return flash_->latency(); }
std::uint64_t Machine::instructions() const { return cpu_->instructions(); }

nlohmann::json Machine::variables() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& s : image_->symbols()) {
    if (s.kind != Symbol::Kind::Object || s.size == 0) continue;
    if (s.size == 1 || s.size == 2 || s.size == 4)
      out[s.name] = cpu_->read_symbol(s.name);
    else
      out[s.name] = cpu_->read_symbol_bytes(s.name);
  }
  return out;
}

std::int64_t Machine::variable(const std::string& name) const {
  return cpu_->read_symbol(name);
}

std::vector<std::uint8_t> Machine::variable_bytes(const std::string& name) const {
  return cpu_->read_symbol_bytes(name);
}

std::uint32_t Machine::call(const std::string& function, const std::vector<std::uint32_t>& args, Picos budget) {
  return cpu_->call(function, args, budget);
}

void Machine::report(ReportLevel level, std::string_view id, const std::string& what) {
  if (quiet()) return;
  static constexpr DiagLevel kLevels[] = {DiagLevel::GuestError, DiagLevel::Unmodelled, DiagLevel::Notice};
  const DiagLevel l = kLevels[static_cast<int>(level)];
  const bool fatal = level != ReportLevel::notice && config_.strict;
  const std::uint32_t pc = cpu_ ? cpu_->current_pc() : 0;
  const std::string sym = image_ ? image_->symbol_for(pc) : "";
  const std::string source = image_ ? lines().describe(pc) : "";
  log_.emit(now(), DiagEvent{l, what, pc, sym, source, id.empty() ? diag_level_name(l) : std::string(id)});
  if (fatal && failure_.empty()) {
    failure_ = std::string(diag_level_name(l)) + ": " + what + " (pc " + hex(pc) + " in " + sym +
               (source.empty() ? "" : " at " + source) + ")";
    // An event due now makes the core return at its next block boundary.
    sched_.after(0, [] {}, Scheduler::Reach::Chip);
  }
}

const LineTable& Machine::lines() const {
  if (!lines_) {
    try {
      lines_ = std::make_unique<LineTable>(image_->path());
    } catch (const std::runtime_error&) {
      lines_ = std::make_unique<LineTable>();  // the file went away since it was loaded: reports without lines
    }
  }
  return *lines_;
}

}  // namespace bench
