#include "radio/station.h"

namespace bench {

Station::Station(Air& air) : air_(air) { air_.join(*this); }

Station::~Station() { air_.leave(*this); }

void Station::clear() {
  frames_.clear();
  acks_sent_ = 0;
  duplicates_ = 0;
  last_.reset();
}

bool Station::matches(const AirPacket& p) const {
  return p.channel == settings.channel && p.data_rate_bps == settings.data_rate_bps &&
         p.crc_bytes == settings.crc_bytes && p.address == settings.address &&
         p.payload.size() == settings.payload_width;
}

std::optional<AirPacket> Station::receive(const AirPacket& packet) {
  if (!settings.present || !matches(packet)) return std::nullopt;
  const std::pair<int, std::uint16_t> identity{packet.pid, packet_crc(packet)};
  if (last_ == identity) {
    ++duplicates_;
  } else {
    last_ = identity;
    frames_.push_back({packet.payload, packet.end, packet.pid});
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
