/*
 * Simulates one GPIO port: register writes, outside drivers and peripheral functions all feed
 * update(), which resolves the sixteen pin levels at once with bit masks. Each source only changes
 * its own stored state and then calls update(), so the cached levels, pulls and floating pins
 * match the inputs afterwards. Changes are then announced through callbacks, which may drive pins
 * of the same port again. Separate checks around an output write give notices about pins that
 * firmware seems to misuse, once per pin until the next reset.
 */
#include "mcu/gpio.h"
#include "sim/hex.h"

#include <cstdio>
#include <stdexcept>

namespace bench {
namespace {

constexpr std::uint32_t kMODER = 0x00, kOTYPER = 0x04, kOSPEEDR = 0x08, kPUPDR = 0x0C, kIDR = 0x10, kODR = 0x14,
                        kBSRR = 0x18, kLCKR = 0x1C, kAFRL = 0x20, kAFRH = 0x24, kBRR = 0x28, kASCR = 0x2C;

struct PortReset {
  std::uint32_t moder, ospeedr, pupdr;
};

// Two bits per pin, pin 0 lowest. For port A the top byte 0xAB of MODER is 10 10 10 11: pins 15 to
// 13 in alternate function, pin 12 analog. The top byte 0x64 of PUPDR is 01 10 01 00: pull-up on
// 15, pull-down on 14, pull-up on 13.
PortReset reset_values(char letter) {
  switch (letter) {
    case 'A': return {0xABFF'FFFF, 0x0C00'0000, 0x6400'0000};
    case 'B': return {0xFFFF'FEBF, 0, 0x0000'0100};
    case 'H': return {0x0000'000F, 0, 0};
    default: return {0xFFFF'FFFF, 0, 0};
  }
}

// Indexed by offset / 4, so the order must follow the register map without gaps.
const char* const kRegNames[] = {"MODER", "OTYPER", "OSPEEDR", "PUPDR", "IDR", "ODR",
                                 "BSRR",  "LCKR",   "AFRL",    "AFRH",  "BRR", "ASCR"};

}  // namespace

GpioPort::GpioPort(char letter, Scheduler&, Reporter& reporter)
    : reporter_(reporter), letter_(letter), name_(std::string("GPIO") + letter) {
  if (letter < 'A' || letter > 'H') throw std::invalid_argument(std::string("no GPIO port ") + letter);
  reset();
}

// The outside drivers and the announced levels are kept, so the closing update() announces just
// the pins that the reset really moved. In the constructor no callback is set yet, so nothing is
// announced.
void GpioPort::reset() {
  written_unconfigured_ = unconfigured_told_ = open_drain_told_ = 0;
  const PortReset r = reset_values(letter_);
  moder_ = r.moder;
  ospeedr_ = r.ospeedr;
  pupdr_ = r.pupdr;
  otyper_ = odr_ = ascr_ = 0;
  afr_ = {0, 0};
  update();
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  std::uint32_t value = 0;
  switch (reg) {
    case kMODER: value = moder_; break;
    case kOTYPER: value = otyper_; break;
    case kOSPEEDR: value = ospeedr_; break;
    case kPUPDR: value = pupdr_; break;
    case kIDR:
      // Sampled before the callback runs: a pin the callback moves shows up in the next read, not
      // in this one.
      value = inputs();
      if (on_input_read) on_input_read();
      break;
    case kODR: value = odr_; break;
    case kAFRL: value = afr_[0]; break;
    case kAFRH: value = afr_[1]; break;
    case kASCR: value = ascr_; break;
    case kBSRR:
    case kLCKR:
    case kBRR: break;
    default: reporter_.guest_error("gpio.reserved-address", name_ + ": read of the reserved offset " + hex(reg) + ": reads 0"); break;
  }
  return narrow_read(value, offset, size);
}

bool GpioPort::stable(std::uint32_t offset, unsigned) const {
  switch (offset & ~3u) {
    case kMODER: case kOTYPER: case kOSPEEDR: case kPUPDR: case kIDR: case kODR: case kAFRL: case kAFRH:
    case kASCR: case kBSRR: case kLCKR: case kBRR: return true;
    default: return false;
  }
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  // Must come before what() is used, since a larger offset would index past the end of kRegNames.
  if (reg > kASCR) {
    reporter_.guest_error("gpio.reserved-address", name_ + ": write of " + hex(value) + " to the reserved offset " + hex(reg) + ": ignored");
    return;
  }
  // The write as a report names it (built only for a report).
  auto what = [&] { return name_ + "_" + kRegNames[reg / 4] + " = " + hex(value); };
  const std::uint32_t old_odr = odr_;
  // 16-bit registers: the upper half is reserved.
  auto low_half = [&](std::uint32_t v) {
    if (v >> 16) reporter_.guest_error("gpio.reserved-bits", what() + " sets reserved bits " + hex(v & 0xFFFF'0000) + "; they are dropped");
    return v & 0xFFFF;
  };
  switch (reg) {
    case kMODER: moder_ = merge_write(moder_, offset, value, size); break;
    case kOTYPER: otyper_ = low_half(merge_write(otyper_, offset, value, size)); break;
    case kOSPEEDR: ospeedr_ = merge_write(ospeedr_, offset, value, size); break;
    case kPUPDR: {
      const std::uint32_t v = merge_write(pupdr_, offset, value, size);
      // Reports a pin only when its field becomes 11, not on later writes that leave it so. The
      // code is stored as written and reads back, but neither pull mask matches it.
      for (int pin = 0; pin < kPins; ++pin)
        if (((v >> (2 * pin)) & 3) == 3 && ((pupdr_ >> (2 * pin)) & 3) != 3)
          reporter_.guest_error("gpio.reserved-value", what() + ": pull code 11 on " + pin_name(pin) + " is reserved (taken as no pull)");
      pupdr_ = v;
      break;
    }
    case kIDR: reporter_.guest_error("gpio.read-only", what() + ": IDR is read-only; ignored"); return;
    case kODR: odr_ = low_half(merge_write(odr_, offset, value, size)); break;
    case kBSRR: {
      // Merged with 0, not with a stored value, because BSRR keeps none; a 0 bit has no effect.
      // Writing 0x0001'0001 first clears and then sets bit 0, leaving it 1.
      const std::uint32_t v = merge_write(0, offset, value, size);
      odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFF);  // set wins over reset
      break;
    }
    case kLCKR: reporter_.unmodelled(what() + ": the configuration lock is not modelled"); return;
    case kAFRL: afr_[0] = merge_write(afr_[0], offset, value, size); break;
    case kAFRH: afr_[1] = merge_write(afr_[1], offset, value, size); break;
    case kBRR: odr_ &= ~low_half(merge_write(0, offset, value, size)); break;
    case kASCR: ascr_ = low_half(merge_write(ascr_, offset, value, size)); break;
  }
  // This check needs only ODR and MODER. The open-drain check has to wait for update(), because it
  // reads floating_, and a pin released by this write counts as floating only once resolved. BRR
  // is absent there because it can only lower bits.
  if (reg == kODR || reg == kBSRR || reg == kBRR) check_output_writes(old_odr);
  update();
  if (reg == kODR || reg == kBSRR) check_open_drain_highs(old_odr);
}

// An open-drain output written high only lets go of its line: with no pull-up and nothing
// outside driving it, the line floats (an LED lit by a high pin stays dark).
void GpioPort::check_open_drain_highs(std::uint32_t old_odr) {
  const std::uint32_t risen = odr_ & ~old_odr & otyper_ & floating_ & ~open_drain_told_;
  for (int pin = 0; pin < kPins; ++pin) {
    if (!((risen >> pin) & 1) || mode(pin) != Mode::Output) continue;
    open_drain_told_ |= 1u << pin;
    reporter_.notice("gpio.open-drain-undriven",
                     pin_name(pin) + " is an open-drain output (OTYPER bit " + std::to_string(pin) +
                         " = 1) with no pull-up, written high: the pin only pulls low and nothing pulls the line "
                         "high, so it floats instead of going high");
  }
}

// For a pin not in output mode the first ODR change is only remembered, and the second gives the
// notice. On an input pin, 0 to 1 is silent and the following 1 to 0 is told. Changes made while
// the pin is an output do not count.
void GpioPort::check_output_writes(std::uint32_t old_odr) {
  static const char* const kModes[] = {"input", "output", "alternate function", "analog"};
  const std::uint32_t changed = (odr_ ^ old_odr) & ~unconfigured_told_;
  if (!changed) return;
  for (int pin = 0; pin < kPins; ++pin) {
    const std::uint32_t bit = 1u << pin;
    const Mode m = mode(pin);
    if (!(changed & bit) || m == Mode::Output) continue;
    if (!(written_unconfigured_ & bit)) {
      written_unconfigured_ |= bit;
      continue;
    }
    unconfigured_told_ |= bit;
    reporter_.notice("gpio.not-an-output",
                     pin_name(pin) + " is written as an output (ODR bit " + std::to_string(pin) + " now " +
                         std::to_string((odr_ >> pin) & 1) + ") while in " + kModes[static_cast<int>(m)] +
                         (m == Mode::Alternate ? " mode: its peripheral function, not ODR, drives the pin"
                                               : " mode: the pin is not driven") +
                         ", so the level never reaches the wire (MODER" + std::to_string(pin) + " is not 01)");
  }
}

// Guards the shifts and array indexes in the callers, which are undefined for a pin out of range.
void GpioPort::check_pin(int pin) {
  if (pin < 0 || pin >= kPins) throw std::out_of_range("GPIO pin " + std::to_string(pin));
}

void GpioPort::drive_input(int pin, std::optional<bool> level) {
  check_pin(pin);
  const std::uint32_t bit = 1u << pin;
  external_driven_ = level ? external_driven_ | bit : external_driven_ & ~bit;
  external_high_ = level && *level ? external_high_ | bit : external_high_ & ~bit;
  update();
}

// One function is remembered per pin, so a later call replaces both the AF number and the level.
// Pin 10 uses af_source_[1], shift 8. Nothing here looks at the pin's mode: update() decides
// whether the level gets through, also when MODER or AFR changes later.
void GpioPort::drive_af(int pin, int af, std::optional<bool> level) {
  check_pin(pin);
  const unsigned shift = 4 * (pin % 8);
  af_source_[pin / 8] = (af_source_[pin / 8] & ~(0xFu << shift)) | (static_cast<std::uint32_t>(af & 0xF) << shift);
  const std::uint32_t bit = 1u << pin;
  af_driven_ = level ? af_driven_ | bit : af_driven_ & ~bit;
  af_high_ = level && *level ? af_high_ | bit : af_high_ & ~bit;
  update();
}

GpioPort::Mode GpioPort::mode(int pin) const {
  check_pin(pin);
  return static_cast<Mode>((moder_ >> (2 * pin)) & 3);
}

int GpioPort::af(int pin) const {
  check_pin(pin);
  return static_cast<int>((afr_[pin / 8] >> (4 * (pin % 8))) & 0xF);
}

bool GpioPort::open_drain(int pin) const {
  check_pin(pin);
  return (otyper_ >> pin) & 1;
}

bool GpioPort::level(int pin) const {
  check_pin(pin);
  return (levels_ >> pin) & 1;
}

bool GpioPort::input(int pin) const { return mode(pin) != Mode::Analog && level(pin); }

bool GpioPort::floating(int pin) const {
  check_pin(pin);
  return (floating_ >> pin) & 1;
}

GpioPort::Pull GpioPort::pull(int pin) const {
  check_pin(pin);
  const std::uint32_t code = (pupdr_ >> (2 * pin)) & 3;
  return code == 3 ? Pull::None : static_cast<Pull>(code);
}

std::uint32_t GpioPort::pulled(Pull p) const {
  return p == Pull::Up ? pulled_up_ : p == Pull::Down ? pulled_down_ : 0;
}

// Multiplying copies the code into all sixteen fields (2 gives 0xAAAA'AAAA), so a matching field
// ends with both bits set in same. With fields 0x4 and code 1 only pin 1 matches: x is 0x4, and
// the gathering moves bit 2 to bit 1.
std::uint32_t GpioPort::pins_with(std::uint32_t fields, std::uint32_t code) {
  const std::uint32_t same = ~(fields ^ (code * 0x5555'5555u));  // each bit equal to the code's
  std::uint32_t x = same & (same >> 1) & 0x5555'5555u;            // both bits of a field equal
  // Gather the fields' low bits (0, 2, 4, ...) into bits 0..15.
  x = (x | (x >> 1)) & 0x3333'3333u;
  x = (x | (x >> 2)) & 0x0F0F'0F0Fu;
  x = (x | (x >> 4)) & 0x00FF'00FFu;
  return (x | (x >> 8)) & 0xFFFFu;
}

// XOR leaves a zero nibble where the two AF numbers agree. A pin no function was given for holds 0
// and so matches AF 0, which is why update() also masks with af_driven_.
std::uint32_t GpioPort::af_selected() const {
  std::uint32_t selected = 0;
  for (int half = 0; half < 2; ++half) {
    const std::uint32_t x = afr_[half] ^ af_source_[half];
    std::uint32_t zero = ~(x | (x >> 1) | (x >> 2) | (x >> 3)) & 0x1111'1111u;  // a nibble of zeros
    // Gather the nibbles' low bits (0, 4, 8, ...) into bits 0..7.
    zero = (zero | (zero >> 3)) & 0x0303'0303u;
    // For pin 5 the match starts at bit 20, moves to 17 in the step before, stays there in this
    // one and reaches bit 5 in the last.
    zero = (zero | (zero >> 6)) & 0x000F'000Fu;
    zero = (zero | (zero >> 12)) & 0xFFu;
    selected |= zero << (8 * half);
  }
  return selected;
}

// Per pin, first that applies: the port's output or the selected function (open drain
// releasing a 1), the board's driver, the pull (off in analog mode), else floating.
void GpioPort::update() {
  const std::uint32_t output = pins_with(moder_, 1), alternate = pins_with(moder_, 2);
  const std::uint32_t function = alternate & af_selected() & af_driven_;
  std::uint32_t driven = output | function;
  std::uint32_t driven_high = (output & odr_) | (function & af_high_);
  // An open-drain pin sending a 1 leaves the driven set altogether, so the board's driver or a
  // pull decides its level. With a pull-up it reads 1; with nothing it floats and reads 0.
  const std::uint32_t released = driven_high & otyper_;
  driven &= ~released;
  driven_high &= ~released;
  const std::uint32_t external = external_driven_ & ~driven;
  const std::uint32_t up = pins_with(pupdr_, 1) & ~analog_pins(), down = pins_with(pupdr_, 2) & ~analog_pins();
  pulled_up_ = up;
  pulled_down_ = down;
  const std::uint32_t by_pull = (up | down) & ~driven & ~external_driven_;
  levels_ = driven_high | (external & external_high_) | (by_pull & up);
  floating_ = 0xFFFFu & ~(driven | external_driven_ | up | down);

  // Only pins that have just become floating inputs give a notice; fresh &= fresh - 1 drops the
  // lowest one on each turn. The set is stored before the callbacks run, so a nested update() does
  // not repeat the notices.
  const std::uint32_t floating_inputs = floating_ & pins_with(moder_, 0);
  for (std::uint32_t fresh = floating_inputs & ~floating_inputs_; fresh; fresh &= fresh - 1)
    reporter_.notice("gpio.floating-input", pin_name(__builtin_ctz(fresh)) + " is an input with nothing driving it and no pull: floating, reads 0");
  floating_inputs_ = floating_inputs;
  // A callback may change a pin of this port again (a driven input answering an
  // output); the nested update announces that, and this loop skips what is announced.
  for (int pin = 0; pin < kPins; ++pin) {
    // Recomputed on each turn because a callback may have changed both masks. The shift skips the
    // pins already passed, and the count of trailing zeros jumps to the next one that differs.
    const std::uint32_t differ = (levels_ ^ announced_) >> pin;
    if (!differ) break;
    pin += __builtin_ctz(differ);
    // Flipped before the call, so that a nested update() sees this change as already announced and
    // does not announce it twice.
    announced_ ^= 1u << pin;
    if (on_level_change) on_level_change(pin, (levels_ >> pin) & 1);
  }
  // A separate pass, since the input buffer can change while the level does not: switching a high
  // pin to analog mode turns its input to 0.
  for (int pin = 0; pin < kPins; ++pin) {
    const std::uint32_t differ = (inputs() ^ inputs_announced_) >> pin;
    if (!differ) break;
    pin += __builtin_ctz(differ);
    inputs_announced_ ^= 1u << pin;
    if (on_input_change) on_input_change(pin, (inputs_announced_ >> pin) & 1);
  }
}

}  // namespace bench
