// One GPIO port of the STM32L476 (A..H): 16 pins, their configuration, and the level of
// each pin as it results from the port's own drivers, the alternate functions and what the
// board drives from outside.
//
// Register map (offset, name, bits per pin, reset, meaning):
//   0x00 MODER    2  A 0xABFFFFFF, B 0xFFFFFEBF, C..G 0xFFFFFFFF, H 0x0000000F
//                    00 input, 01 output, 10 alternate function, 11 analog
//                    (analog at reset but the debug pins PA13..15, PB3, PB4)
//   0x04 OTYPER   1  0                  0 push-pull, 1 open-drain
//   0x08 OSPEEDR  2  A 0x0C000000, else 0   output speed (kept, no effect here)
//   0x0C PUPDR    2  A 0x64000000, B 0x00000100, else 0   00 none, 01 pull-up, 10 pull-down
//   0x10 IDR      1  (r)                pin levels; 0 for analog pins
//   0x14 ODR      1  0                  output latch
//   0x18 BSRR     1+1 (w, reads 0)      15:0 set, 31:16 reset; set wins when both
//   0x1C LCKR     (not modelled: a write is reported)
//   0x20 AFRL     4  0                  alternate function number of pins 0..7
//   0x24 AFRH     4  0                  alternate function number of pins 8..15
//   0x28 BRR      1  (w, reads 0)       15:0 reset
//   0x2C ASCR     1  0                  analog switch to the ADC (kept, no effect here)
// Byte, halfword and word accesses are all allowed (reference manual).
//
// Level of a pin, first that applies:
//   1. output mode: the output latch; alternate-function mode: the level the peripheral
//      selected by the pin's AF number drives (`drive_af`), nothing when another
//      function is selected; open-drain drives only 0, a 1 releases the pin;
//   2. the board's driver (`drive_input`);
//   3. the pull-up (1) or pull-down (0), except in analog mode where pulls are off;
//   4. floating: reads 0 (an input pin becoming floating is reported as a notice).
// The input buffer (IDR, and the pin's signal to EXTI) follows the level except in analog
// mode, where it is off and reads 0.
// Outside the port's control (drive_input, drive_af) are wires: a system reset keeps them.
//
// Stability (reads that a skipped idle loop may make): every register. Reads change
// nothing; IDR follows pins that move only with writes and with the board's events.
// Repeats: writing the same values again leaves the port as the first writes did (a pass
// that drives a pin low and high again ends where it began), except LCKR.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/peripheral.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class GpioPort : public Peripheral {
 public:
  enum class Mode { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
  enum class Pull { None = 0, Up = 1, Down = 2 };
  static constexpr int kPins = 16;

  // `letter` is 'A'..'H'.
  GpioPort(char letter, Scheduler& scheduler, Reporter& reporter);

  const char* name() const override { return name_.c_str(); }
  char letter() const { return letter_; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  bool stable(std::uint32_t offset, unsigned size) const override;
  bool repeats_unchanged(std::uint32_t offset) const override { return (offset & ~3u) != 0x1C; }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // A driver outside the chip (button, transceiver IRQ, MISO); nullopt = not driven.
  void drive_input(int pin, std::optional<bool> level);
  // The level alternate function `af` (0..15) drives (SPI, USART); it reaches the pin
  // only while the pin is in alternate-function mode with that AF number. nullopt = the
  // function does not drive the pin (an input function, or the peripheral off).
  void drive_af(int pin, int af, std::optional<bool> level);
  // The pin is in alternate-function mode with AF number `af`: the peripheral's signal
  // reaches it (and, for an input function, the pin reaches the peripheral).
  bool routed_to(int pin, int af) const { return mode(pin) == Mode::Alternate && this->af(pin) == af; }

  bool level(int pin) const;  // floating pins read 0
  std::uint32_t levels() const { return levels_; }  // bit per pin
  // Pins whose pull-up (or pull-down) is in effect: set, and the pin not in analog mode.
  std::uint32_t pulled(Pull p) const;
  bool input(int pin) const;  // the input buffer: the level, 0 in analog mode
  bool floating(int pin) const;
  Mode mode(int pin) const;
  int af(int pin) const;
  Pull pull(int pin) const;  // reserved code 11 reads as None
  bool open_drain(int pin) const;

  // Every change of a pin's level, whatever the cause.
  std::function<void(int pin, bool level)> on_level_change;
  // Every read of the input levels (IDR) by the firmware.
  std::function<void()> on_input_read;
  // Every change of a pin's input buffer (what EXTI sees).
  std::function<void(int pin, bool level)> on_input_change;

 private:
  // Pins (bit per pin) whose 2-bit field of MODER or PUPDR holds `code`.
  static std::uint32_t pins_with(std::uint32_t fields, std::uint32_t code);
  std::uint32_t analog_pins() const { return pins_with(moder_, 3); }
  std::uint32_t inputs() const { return levels_ & ~analog_pins(); }
  // Pins whose AFR number is the one their driving function was given with.
  std::uint32_t af_selected() const;
  // The whole port's levels and floating pins, resolved at once.
  void update();
  std::string pin_name(int pin) const { return std::string("P") + letter_ + std::to_string(pin); }
  static void check_pin(int pin);

  Reporter& reporter_;
  char letter_;
  std::string name_;

  std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, ascr_ = 0;
  std::array<std::uint32_t, 2> afr_{};
  // Drivers outside the port's registers, bit per pin: the board's, the functions'.
  std::uint32_t external_driven_ = 0, external_high_ = 0, af_driven_ = 0, af_high_ = 0;
  std::array<std::uint32_t, 2> af_source_{};  // AF number of the function driving each pin, AFR layout

  std::uint32_t levels_ = 0, floating_ = 0, floating_inputs_ = 0;  // bit per pin, as last resolved
  std::uint32_t pulled_up_ = 0, pulled_down_ = 0;                   // pulls in effect, as last resolved
  std::uint32_t announced_ = 0;              // levels last passed to on_level_change
  std::uint32_t inputs_announced_ = 0;       // input buffers last passed to on_input_change
  // Output levels changed on pins that are not general-purpose outputs (input, analog or
  // alternate function: ODR drives none of them): the first change is the usual
  // "level before mode" set-up; a second one means the firmware drives a pin it never
  // made an output (told once per pin).
  std::uint32_t written_unconfigured_ = 0, unconfigured_told_ = 0;
  std::uint32_t open_drain_told_ = 0;  // open-drain outputs told of as floating when high
  void check_output_writes(std::uint32_t old_odr);
  void check_open_drain_highs(std::uint32_t old_odr);
};

}  // namespace bench
