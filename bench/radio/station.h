// The receiving station: an nRF24L01+ primary receiver outside the system, on one pipe
// with a static payload width and auto-acknowledge. It takes a packet only when the
// channel, data rate, CRC length, address (width and bytes) and payload width all match
// its own, and acknowledges every packet it takes. Like a real receiver it drops a
// packet whose PID and CRC equal those of the packet before (a retransmission whose ACK
// was lost) but still acknowledges it. The first time it ignores a frame for a given
// reason (another channel, data rate, address or width, CRC length, payload width) it
// says why, as a person with a second transceiver on the bench would find out.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "radio/air.h"

namespace bench {

struct StationFrame {
  std::vector<std::uint8_t> payload;
  Picos time;  // end of the packet
  int pid;
};

class Station : public AirReceiver {
 public:
  // Defaults match the board's link: channel 60, 250 kbit/s, 1-byte CRC, the 5-byte
  // address C2 C2 C2 C2 C2, 32-byte payloads.
  struct Settings {
    bool present = true;  // false: no station on the air (--no-station)
    int channel = 60;
    std::uint32_t data_rate_bps = 250'000;
    int crc_bytes = 1;
    std::vector<std::uint8_t> address{0xC2, 0xC2, 0xC2, 0xC2, 0xC2};  // as sent on air
    std::size_t payload_width = 32;
    std::string name = "station";
  };

  explicit Station(Air& air);
  ~Station() override;
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  Settings settings;

  // The last kKeptFrames frames taken, in order, without retransmitted copies (a run of
  // any length costs bounded memory).
  static constexpr std::size_t kKeptFrames = 1 << 14;
  const std::deque<StationFrame>& frames() const { return frames_; }
  int acks_sent() const { return acks_sent_; }
  int duplicates() const { return duplicates_; }
  // Forgets the frames and the last PID and CRC (a new run with the same station).
  void clear();

  std::optional<AirPacket> receive(const AirPacket& packet) override;

  // Why a frame was ignored, once per reason: "station: frame on channel 96, listening on 60".
  std::function<void(const std::string& why)> on_ignored;

 private:
  // What in `packet` differs from the station's settings; empty when it matches.
  std::string mismatch(const AirPacket& packet) const;

  Air& air_;
  std::deque<StationFrame> frames_;
  int acks_sent_ = 0;
  int duplicates_ = 0;
  std::optional<std::pair<int, std::uint16_t>> last_;  // PID and CRC of the last packet taken
  static constexpr std::size_t kReasonsTold = 16;
  std::set<std::string> told_;  // reasons already given, at most kReasonsTold (+1 to close)
};

}  // namespace bench
