/*
 * Decides which packets on the air belong to one receive pipe and answers those with
 * acknowledgements. receive() compares each packet with the settings through mismatch(), and only
 * one without a difference reaches the duplicate check, the frame store and the ACK. The settings
 * are read afresh for each packet, so a change applies from the next one on.
 */
#include "radio/station.h"

#include <string>
#include <vector>

#include "sim/hex.h"

namespace bench {

Station::Station(Air& air) : air_(air) { air_.join(*this); }

Station::~Station() { air_.leave(*this); }

// The reasons in told_ are kept, so a mismatch already told stays silent in the next run.
void Station::clear() {
  frames_.clear();
  acks_sent_ = 0;
  duplicates_ = 0;
  last_.reset();
}

namespace {

std::string rate(std::uint32_t bps) {
  return bps % 1'000'000 == 0 ? std::to_string(bps / 1'000'000) + " Mbit/s" : std::to_string(bps / 1000) + " kbit/s";
}

std::string crc(int bytes) { return bytes == 0 ? "no CRC" : "a " + std::to_string(bytes) + "-byte CRC"; }

}  // namespace

std::string Station::mismatch(const AirPacket& p) const {
  std::vector<std::string> parts;
  if (p.channel != settings.channel)
    parts.push_back("frame on channel " + std::to_string(p.channel) + ", listening on " +
                    std::to_string(settings.channel));
  if (p.data_rate_bps != settings.data_rate_bps)
    parts.push_back("frame at " + rate(p.data_rate_bps) + ", listening at " + rate(settings.data_rate_bps));
  // Widths are compared first, so a 3-byte address against a 5-byte one gives one reason, not a
  // second about its bytes.
  if (p.address.size() != settings.address.size())
    parts.push_back("frame to a " + std::to_string(p.address.size()) + "-byte address " + hex_bytes(p.address) +
                    ", listening on " + std::to_string(settings.address.size()) + " bytes " +
                    hex_bytes(settings.address));
  else if (p.address != settings.address)
    parts.push_back("frame to address " + hex_bytes(p.address) + ", listening on " + hex_bytes(settings.address));
  if (p.crc_bytes != settings.crc_bytes)
    parts.push_back("frame with " + crc(p.crc_bytes) + ", listening with " + crc(settings.crc_bytes));
  if (p.payload.size() != settings.payload_width)
    parts.push_back("frame of " + std::to_string(p.payload.size()) + " payload bytes, listening for " +
                    std::to_string(settings.payload_width));
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

std::optional<AirPacket> Station::receive(const AirPacket& packet) {
  if (!settings.present) return std::nullopt;
  // The 17th distinct reason still passes the size test at 16, and its insertion makes the size
  // 17, so the closing message is told in its place; from then on nothing is inserted or told.
  if (const std::string why = mismatch(packet); !why.empty()) {
    // Once per reason, and only so many: a firmware sweeping addresses would never end.
    if (told_.size() <= kReasonsTold && told_.insert(why).second && on_ignored)
      on_ignored(settings.name + ": " +
                 (told_.size() > kReasonsTold ? "further reasons for ignored frames are not told" : why));
    return std::nullopt;
  }
  const std::pair<int, std::uint16_t> identity{packet.pid, packet_crc(packet)};
  // An empty last_ equals no identity, so the first packet after construction or clear() is kept
  // as a frame.
  if (last_ == identity) {
    ++duplicates_;
  } else {
    last_ = identity;
    frames_.push_back({packet.payload, packet.end, packet.pid});
    if (frames_.size() > kKeptFrames) frames_.pop_front();
  }
  if (packet.no_ack) return std::nullopt;
  ++acks_sent_;
  AirPacket ack;
  ack.sender = settings.name;
  ack.channel = settings.channel;
  ack.data_rate_bps = settings.data_rate_bps;
  ack.crc_bytes = settings.crc_bytes;
  ack.address = settings.address;
  ack.pid = packet.pid;
  return ack;
}

}  // namespace bench
