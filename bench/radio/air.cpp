/*
 * Carries packets from a sender to the receivers that have joined and brings back at most one
 * acknowledgement. transmit() runs at the end of a packet, offers it to the receivers on the spot
 * and schedules the ACK for the time its last bit arrives. Losses come from one seeded generator,
 * so the order of receivers and of draws is part of the result.
 */
#include "radio/air.h"

#include <algorithm>
#include <stdexcept>

namespace bench {

Picos air_time(std::uint32_t data_rate_bps, std::size_t address_bytes, std::size_t payload_bytes, int crc_bytes) {
  // The 9 extra bits are the control field. With a 5-byte address, 32-byte payload and 2-byte CRC:
  // 8 x 40 + 9 = 329 bits, or 329 us at 1 Mbit/s.
  const std::uint64_t bits = 8 * (1 + address_bytes + payload_bytes + static_cast<std::size_t>(crc_bytes)) + 9;
  return cycles_to_picos(bits, data_rate_bps);
}

namespace {

// Shifts `count` bits of `value`, most significant first, through the CRC register.
void crc_bits(std::uint16_t& crc, int width, std::uint32_t value, int count) {
  const std::uint16_t top = static_cast<std::uint16_t>(1u << (width - 1));
  const std::uint16_t poly = width == 8 ? 0x07 : 0x1021;
  const std::uint16_t mask = width == 8 ? 0xFF : 0xFFFF;
  for (int i = count - 1; i >= 0; --i) {
    const bool in = (value >> i) & 1u;
    const bool out = (crc & top) != 0;
    crc = static_cast<std::uint16_t>((crc << 1) & mask);
    if (in != out) crc ^= poly;
  }
}

}  // namespace

std::uint16_t packet_crc(const AirPacket& p) {
  if (p.crc_bytes == 0) return 0;
  const int width = p.crc_bytes == 1 ? 8 : 16;
  std::uint16_t crc = width == 8 ? 0xFF : 0xFFFF;
  for (auto b : p.address) crc_bits(crc, width, b, 8);
  const std::uint32_t control =
      (static_cast<std::uint32_t>(p.payload.size()) << 3) | (static_cast<std::uint32_t>(p.pid & 3) << 1) | (p.no_ack ? 1u : 0u);
  crc_bits(crc, width, control, 9);
  for (auto b : p.payload) crc_bits(crc, width, b, 8);
  return crc;
}

Air::Air(Scheduler& scheduler) : scheduler_(scheduler) {}

void Air::set_loss(double probability) {
  // Written as a negated range test so that NaN is rejected too.
  if (!(probability >= 0.0 && probability <= 1.0))
    throw std::invalid_argument("packet loss probability must be between 0 and 1, got " + std::to_string(probability));
  loss_ = probability;
}

void Air::set_seed(std::uint64_t seed) {
  seed_ = seed;
  rng_.seed(seed);
}

void Air::join(AirReceiver& receiver) {
  if (std::find(receivers_.begin(), receivers_.end(), &receiver) == receivers_.end()) receivers_.push_back(&receiver);
}

void Air::leave(AirReceiver& receiver) { std::erase(receivers_, &receiver); }

bool Air::lost() {
  // 53 random bits as a double in [0, 1): the same on every standard library.
  const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
  return u < loss_;
}

void Air::transmit(const AirPacket& packet, int attempt, AckHandler on_ack) {
  std::optional<AirPacket> ack;
  int answers = 0;
  for (auto* receiver : receivers_) {
    if (lost()) continue;
    if (auto reply = receiver->receive(packet)) {
      ++answers;
      ack = std::move(reply);
    }
  }
  // The second draw happens only when exactly one receiver answered; moving it would shift all
  // later outcomes of the same seed.
  if (answers != 1 || lost()) {
    if (on_packet) on_packet(packet, attempt, false);
    return;
  }
  ack->start = packet.end + kAckTurnaround;
  ack->end = ack->start + air_time(*ack);
  // The event holds its own copies: inside on_ack the sender may already build its next packet,
  // and on_packet still needs the old one.
  scheduler_.at(ack->end, [this, packet, attempt, ack = *ack, on_ack = std::move(on_ack)] {
    const bool taken = on_ack && on_ack(ack);
    if (!taken && on_ack && on_ack_unheard) on_ack_unheard(packet, ack);
    if (on_packet) on_packet(packet, attempt, taken);
  });
}

}  // namespace bench
