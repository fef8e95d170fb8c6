// The air between the board's transceiver and the receivers around it, for packets in
// the 2.4 GHz "enhanced" format of the nRF24L01+ family.
//
// Packet on air (first to last):
//   preamble   1 byte (0x55 or 0xAA, from the address's first bit)
//   address    3 to 5 bytes, most significant byte first
//   control    9 bits: payload length (6), PID (2), NO_ACK (1)
//   payload    0 to 32 bytes (0 for an acknowledgement)
//   CRC        0, 1 or 2 bytes over address, control field and payload:
//              1 byte  x^8 + x^2 + x + 1, initial value 0xFF
//              2 bytes x^16 + x^12 + x^5 + 1, initial value 0xFFFF
// Air time = (8 x (1 + address + payload + CRC) + 9) bits / data rate:
//   32 B, 5-B address, 1-B CRC at 250 kbit/s: 321 bits = 1 284 us; the empty ACK 65 bits = 260 us.
//
// An acknowledgement leaves the receiver Tstby2a = 130 us after the end of the packet
// (its RX to TX turnaround) and reaches the sender after its own air time.
//
// Loss: every packet reaching a receiver and every ACK reaching the sender is lost
// independently with the set probability, drawn from one 64-bit Mersenne Twister seeded
// per run, in a fixed order (one draw per receiver per packet, then one per ACK), so a
// seed and a scenario always give the same outcome.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/scheduler.h"
#include "sim/time.h"

namespace bench {

struct AirPacket {
  std::string sender;                  // who sent it (the transmitter's name on the air)
  int channel = 0;                     // RF channel: 2400 + channel MHz
  std::uint32_t data_rate_bps = 0;     // 250 000, 1 000 000 or 2 000 000
  int crc_bytes = 0;                   // 0, 1 or 2
  std::vector<std::uint8_t> address;   // as sent, most significant byte first; size = width
  std::vector<std::uint8_t> payload;   // empty for an acknowledgement
  int pid = 0;                         // packet identity, 0 to 3; a retransmission keeps it
  bool no_ack = false;                 // NO_ACK bit of the control field
  Picos start = 0;                     // first bit of the preamble
  Picos end = 0;                       // last bit of the CRC
};

// Tstby2a of a receiving nRF24L01+: from the end of a packet to the start of its ACK.
constexpr Picos kAckTurnaround = 130 * kUs;

// Time on air of a packet with these dimensions.
Picos air_time(std::uint32_t data_rate_bps, std::size_t address_bytes, std::size_t payload_bytes, int crc_bytes);
inline Picos air_time(const AirPacket& p) {
  return air_time(p.data_rate_bps, p.address.size(), p.payload.size(), p.crc_bytes);
}

// The packet's CRC as it goes on air (0 when it has none); a receiver uses it with the
// PID to recognise a retransmission.
std::uint16_t packet_crc(const AirPacket& p);

// Anything that listens on the air.
class AirReceiver {
 public:
  virtual ~AirReceiver() = default;
  // `packet` has ended on the air and reached this receiver. Returns the acknowledgement
  // the receiver sends back, if it sends one (start and end are filled in by the air).
  virtual std::optional<AirPacket> receive(const AirPacket& packet) = 0;
};

class Air {
 public:
  // Called when an ACK has reached the sender; returns whether the sender took it.
  using AckHandler = std::function<bool(const AirPacket& ack)>;

  explicit Air(Scheduler& scheduler);

  // Probability, 0 to 1, that one packet or one ACK is lost. Throws on other values.
  void set_loss(double probability);
  double loss() const { return loss_; }
  void set_seed(std::uint64_t seed);
  std::uint64_t seed() const { return seed_; }

  void join(AirReceiver& receiver);
  void leave(AirReceiver& receiver);

  // Carries `packet` (whose last bit leaves the antenna now, at packet.end) to every
  // receiver. When exactly one receiver answers and its ACK is not lost, `on_ack` is
  // called when the ACK ends. Two answers collide and neither arrives.
  void transmit(const AirPacket& packet, int attempt, AckHandler on_ack);

  // One call per transmission attempt (1 for the first, up to ARC + 1), when its outcome
  // is known: at the end of the packet, or at the end of its ACK. `acked`: the sender
  // took an acknowledgement of this attempt.
  std::function<void(const AirPacket& packet, int attempt, bool acked)> on_packet;
  // An ACK that reached the sender whole, which the sender did not take.
  std::function<void(const AirPacket& packet, const AirPacket& ack)> on_ack_unheard;

 private:
  bool lost();

  Scheduler& scheduler_;
  std::vector<AirReceiver*> receivers_;
  double loss_ = 0.0;
  std::uint64_t seed_ = 1;
  std::mt19937_64 rng_{1};
};

}  // namespace bench
