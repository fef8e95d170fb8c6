// The receiving station: what it takes, what it acknowledges, what it keeps.
#include "radio/station.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "radio/air.h"
#include "sim/scheduler.h"

namespace bench {
namespace {

// A frame as the board sends it: channel 60, 250 kbit/s, 1-byte CRC, C2 x 5, 32 bytes.
AirPacket frame(std::uint8_t first, int pid, Picos end = 0) {
  AirPacket p;
  p.channel = 60;
  p.data_rate_bps = 250'000;
  p.crc_bytes = 1;
  p.address = std::vector<std::uint8_t>(5, 0xC2);
  for (int i = 0; i < 32; ++i) p.payload.push_back(static_cast<std::uint8_t>(first + i));
  p.pid = pid;
  p.end = end;
  return p;
}

TEST(Station, AcknowledgesOnlyAMatchingFrame) {
  const struct {
    const char* what;
    std::function<void(AirPacket&)> change;
    bool taken;
  } cases[] = {
      {"matching", [](AirPacket&) {}, true},
      {"channel 59", [](AirPacket& p) { p.channel = 59; }, false},
      {"2 Mbit/s", [](AirPacket& p) { p.data_rate_bps = 2'000'000; }, false},
      {"2-byte CRC", [](AirPacket& p) { p.crc_bytes = 2; }, false},
      {"no CRC", [](AirPacket& p) { p.crc_bytes = 0; }, false},
      {"3-byte address", [](AirPacket& p) { p.address.resize(3); }, false},
      {"address E7 x 5", [](AirPacket& p) { p.address.assign(5, 0xE7); }, false},
      {"31-byte payload", [](AirPacket& p) { p.payload.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scheduler s;
    Air air(s);
    Station station(air);
    AirPacket p = frame(0, 1);
    c.change(p);
    const auto ack = station.receive(p);
    ASSERT_EQ(ack.has_value(), c.taken);
    EXPECT_EQ(station.frames().size(), c.taken ? 1u : 0u);
    if (!c.taken) continue;
    EXPECT_EQ(ack->address, p.address);
    EXPECT_EQ(ack->channel, 60);
    EXPECT_TRUE(ack->payload.empty());
    EXPECT_EQ(ack->pid, 1);
    EXPECT_EQ(ack->sender, "station");
  }
}

TEST(Station, KeepsEachFrameOnceButAcknowledgesEveryCopy) {
  Scheduler s;
  Air air(s);
  Station station(air);
  EXPECT_TRUE(station.receive(frame(0x10, 1, 1 * kMs)));
  EXPECT_TRUE(station.receive(frame(0x10, 1, 3 * kMs)));  // its ACK was lost: a retransmission
  EXPECT_TRUE(station.receive(frame(0x20, 2, 5 * kMs)));
  EXPECT_TRUE(station.receive(frame(0x20, 3, 7 * kMs)));  // same payload, new packet
  EXPECT_TRUE(station.receive(frame(0x30, 3, 9 * kMs)));  // same PID, other CRC: new packet
  ASSERT_EQ(station.frames().size(), 4u);
  EXPECT_EQ(station.frames()[0].time, 1 * kMs);
  EXPECT_EQ(station.frames()[1].payload[0], 0x20);
  EXPECT_EQ(station.frames()[3].payload[0], 0x30);
  EXPECT_EQ(station.duplicates(), 1);
  EXPECT_EQ(station.acks_sent(), 5);
  station.clear();
  EXPECT_TRUE(station.frames().empty());
  EXPECT_TRUE(station.receive(frame(0x30, 3)));
  EXPECT_EQ(station.frames().size(), 1u) << "a cleared station has no last packet";
}

TEST(Station, AnAbsentStationHearsNothing) {
  Scheduler s;
  Air air(s);
  Station station(air);
  station.settings.present = false;
  EXPECT_FALSE(station.receive(frame(0, 1)));
  EXPECT_TRUE(station.frames().empty());
  EXPECT_EQ(station.acks_sent(), 0);
}

TEST(Station, LeavesTheAirWhenDestroyed) {
  Scheduler s;
  Air air(s);
  int reports = 0;
  bool acked = true;
  air.on_packet = [&](const AirPacket&, int, bool a) {
    ++reports;
    acked = a;
  };
  { Station gone(air); }
  air.transmit(frame(0, 1), 1, [](const AirPacket&) { return true; });
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(acked);
}

}  // namespace
}  // namespace bench
