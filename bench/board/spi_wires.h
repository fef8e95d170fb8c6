// The three SPI1 wires between the chip and the transceiver, at bit level.
//
// Each master frame is played as the edges the master really produces: SCK idles at
// CPOL and toggles twice per bit; with CPHA = 0 the master puts a bit on MOSI before
// the first edge of its bit time and samples MISO on that edge, with CPHA = 1 it puts
// the bit on the first edge and samples on the second; bits go out MSB or LSB first,
// 4 to 16 per frame. The transceiver is a mode-0 device: it samples MOSI on every
// rising SCK edge and moves its next bit onto MISO on every falling one, the first bit
// of a window appearing as CSN falls; every eight bits it samples are one byte for the
// chip. So a master in another mode, bit order or frame size exchanges the bits a real
// pair would (shifted, garbled), and the transceiver acts on what it received.
//
// A wire carries the peripheral's signal only where the pin multiplexer routes it: an
// unrouted SCK or MOSI stays at the level of the pin's own set-up (no clock, no
// command), and an unrouted MISO gives the master the pin's input level for every bit.
// With CSN high the transceiver ignores SCK and leaves MISO to the idle level.
//
// The transceiver is specified up to an 8 MHz SCK: a faster clock is a guest error,
// reported once, and the transceiver takes none of the bits it clocks.
#pragma once
#include <cstdint>
#include <functional>

#include "mcu/spi.h"
#include "sim/report.h"
#include "sim/time.h"

namespace bench {

class SpiWires {
 public:
  static constexpr std::uint64_t kMaxSckHz = 8'000'000;

  // Which signals the pin multiplexer lets through, and the pins' own levels otherwise.
  struct Routing {
    bool sck = true, mosi = true, miso = true;
    bool sck_pin = false, mosi_pin = false, miso_pin = false;
  };
  // The device at the far end: the byte it will shift out next, and a byte it received.
  struct Slave {
    std::function<std::uint8_t()> next_out;
    std::function<void(std::uint8_t)> take;
  };
  enum Line { kSck, kMosi, kMiso };

  explicit SpiWires(Reporter& reporter) : reporter_(reporter) {}

  void connect(Slave slave) { slave_ = std::move(slave); }
  // MISO level when nothing drives it (CSN high or no device fitted).
  void set_miso_idle(bool level) { miso_idle_ = level; }
  // CSN changed: on its fall the device restarts its bit counters and shows its first bit.
  void select(Picos t, bool csn_low);
  bool selected() const { return selected_; }

  // Plays one frame and returns what the master sampled, coded as DR reads it.
  std::uint16_t frame(const Spi::Frame& f, const Routing& routing);

  // Every level change on a wire that carries the peripheral's or the device's signal,
  // for the bit-level waveform.
  std::function<void(Picos t, Line line, bool level)> on_edge;

 private:
  bool device_miso() const;
  void edge(Picos t, Line line, bool level, bool& state);

  Reporter& reporter_;
  Slave slave_;
  bool miso_idle_ = true;
  bool selected_ = false;
  bool too_fast_reported_ = false;

  // The device's shift registers during a window.
  std::uint8_t rx_ = 0;
  unsigned rx_bits_ = 0;
  std::uint8_t tx_ = 0xFF;
  unsigned tx_bit_ = 0;  // bits of tx_ already shifted out (0: the MSB is on MISO)

  // Levels as last drawn.
  bool sck_ = false, mosi_ = false, miso_ = true;
};

}  // namespace bench
