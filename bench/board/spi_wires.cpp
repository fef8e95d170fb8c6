/*
 * Plays a master's SPI frame edge by edge against a device that works in bytes, and returns what
 * the master sampled. select() opens or closes a window and restarts the device's shift registers;
 * frame() then walks the half bits of each frame. The registers outlive a frame, so a byte may
 * begin in one frame and end in the next of the same window. Level changes pass through edge(),
 * which drops those that change nothing.
 */
#include "board/spi_wires.h"

#include <string>

namespace bench {

void SpiWires::select(Picos t, bool csn_low) {
  if (csn_low == selected_) return;
  selected_ = csn_low;
  rx_ = 0;
  rx_bits_ = 0;
  tx_bit_ = 0;
  // The first byte is fetched before any clock, because its top bit must stand on MISO ahead of
  // the first rising edge.
  tx_ = selected_ && slave_.next_out ? slave_.next_out() : 0xFF;
  edge(t, kMiso, device_miso(), miso_);
}

bool SpiWires::device_miso() const {
  if (!selected_ || !slave_.next_out) return miso_idle_;
  return (tx_ >> (7 - tx_bit_)) & 1;
}

void SpiWires::edge(Picos t, Line line, bool level, bool& state) {
  if (level == state) return;
  state = level;
  if (on_edge) on_edge(t, line, level);
}

std::uint16_t SpiWires::frame(const Spi::Frame& f, const Routing& routing) {
  const std::uint64_t sck_hz = f.bit_time > 0 ? static_cast<std::uint64_t>(kSec / f.bit_time) : 0;
  bool device_clocked = routing.sck && selected_ && slave_.take;
  if (device_clocked && sck_hz > kMaxSckHz) {
    if (!too_fast_reported_)
      reporter_.guest_error("spi.clock-too-fast", "SPI1 SCK at " + std::to_string(sck_hz / 1000) +
                            " kHz, above the transceiver's 8 MHz maximum: it takes none of the bits");
    too_fast_reported_ = true;
    device_clocked = false;
  }
  auto out_bit = [&](unsigned k) {
    return ((f.out >> (f.lsb_first ? k : f.bits - 1 - k)) & 1) != 0;
  };
  // Levels on the wires as the device sees them.
  auto sck_seen = [&] { return routing.sck ? sck_ : routing.sck_pin; };
  auto mosi_seen = [&] { return routing.mosi ? mosi_ : routing.mosi_pin; };

  const Picos half = f.bit_time / 2;
  Picos t = f.start;
  if (routing.sck) edge(t, kSck, f.cpol, sck_);
  if (routing.mosi && !f.cpha) edge(t, kMosi, out_bit(0), mosi_);
  edge(t, kMiso, device_miso(), miso_);

  std::uint32_t sampled = 0;
  unsigned sampled_bits = 0;
  for (unsigned j = 1; j <= 2 * f.bits; ++j) {
    t = f.start + j * half;
    const bool before = sck_seen();
    const bool after = routing.sck ? !sck_ : before;
    // Both ends sample what the wires held just before the edge.
    if ((j % 2 == 1) != f.cpha) {
      const bool miso = routing.miso ? miso_ : routing.miso_pin;
      sampled = sampled << 1 | (miso ? 1u : 0u);
      ++sampled_bits;
    }
    // Judged by real levels, not by edge number: with CPOL 1 the first edge falls, so the device
    // shifts MISO before it has sampled anything.
    const bool rising = device_clocked && !before && after;
    const bool falling = device_clocked && before && !after;
    if (rising) {
      rx_ = static_cast<std::uint8_t>(rx_ << 1 | (mosi_seen() ? 1 : 0));
      if (++rx_bits_ == 8) {
        rx_bits_ = 0;
        slave_.take(rx_);
      }
    }
    if (routing.sck) edge(t, kSck, after, sck_);
    if (falling) {
      if (++tx_bit_ == 8) {
        tx_bit_ = 0;
        tx_ = slave_.next_out();
      }
      edge(t, kMiso, device_miso(), miso_);
    }
    // The master's next bit.
    if (routing.mosi) {
      // With 8 bits and CPHA 0, edges 2 to 14 put out bits 1 to 7; edge 16 has no bit left.
      if (!f.cpha && j % 2 == 0 && j < 2 * f.bits) edge(t, kMosi, out_bit(j / 2), mosi_);
      if (f.cpha && j % 2 == 1) edge(t, kMosi, out_bit(j / 2), mosi_);
    }
  }
  // `sampled` holds the bits in wire order, first bit highest.
  std::uint16_t in = 0;
  for (unsigned k = 0; k < sampled_bits; ++k) {
    const bool bit = (sampled >> (sampled_bits - 1 - k)) & 1;
    if (bit) in |= static_cast<std::uint16_t>(1u << (f.lsb_first ? k : f.bits - 1 - k));
  }
  return in;
}

}  // namespace bench
