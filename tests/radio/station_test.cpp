// The receiving station: what it takes, what it acknowledges, what it keeps.
#include "radio/station.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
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
  // The bytes count up from first, so frame(0x10, ...) carries 0x10 to 0x2F. Two frames with
  // different first values differ in every byte, which the duplicate test relies on.
  for (int i = 0; i < 32; ++i) p.payload.push_back(static_cast<std::uint8_t>(first + i));
  p.pid = pid;
  p.end = end;
  return p;
}

// No settings are changed here, so the values in frame() must match the station's defaults. The
// first case leaves the frame as it is and shows that the later refusals come from the change
// alone.
TEST(Station, AcknowledgesOnlyAMatchingFrame) {
  // What the station says about a frame it ignores, once per reason ("" for a frame it takes).
  const struct {
    std::function<void(AirPacket&)> change;
    const char* why;
  } cases[] = {
      {[](AirPacket&) {}, ""},
      {[](AirPacket& p) { p.channel = 96; }, "station: frame on channel 96, listening on 60"},
      {[](AirPacket& p) { p.data_rate_bps = 2'000'000; }, "station: frame at 2 Mbit/s, listening at 250 kbit/s"},
      {[](AirPacket& p) { p.crc_bytes = 2; }, "station: frame with a 2-byte CRC, listening with a 1-byte CRC"},
      {[](AirPacket& p) { p.crc_bytes = 0; }, "station: frame with no CRC, listening with a 1-byte CRC"},
      {[](AirPacket& p) { p.address.resize(3); },
       "station: frame to a 3-byte address C2C2C2, listening on 5 bytes C2C2C2C2C2"},
      {[](AirPacket& p) { p.address.assign(5, 0xE7); },
       "station: frame to address E7E7E7E7E7, listening on C2C2C2C2C2"},
      {[](AirPacket& p) { p.payload.pop_back(); }, "station: frame of 31 payload bytes, listening for 32"},
      {[](AirPacket& p) {
         // Two mismatches give one report: the reasons are joined by "; " and the "station: "
         // prefix appears once.
         p.channel = 2;
         p.data_rate_bps = 1'000'000;
       },
       "station: frame on channel 2, listening on 60; frame at 1 Mbit/s, listening at 250 kbit/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Built anew for each case, because told reasons and the last packet would carry over. The
    // order matters too: the station is destroyed before the air it is attached to.
    Scheduler s;
    Air air(s);
    Station station(air);
    std::vector<std::string> told;
    station.on_ignored = [&](const std::string& why) { told.push_back(why); };
    AirPacket p = frame(0, 1);
    c.change(p);
    const bool taken = *c.why == 0;
    // The first answer is kept for the checks. In the accepted case the second call is a
    // retransmission with the same PID and payload, so frames() still holds one entry.
    const auto ack = station.receive(p);
    station.receive(p);  // every copy ignored, the reason told once
    // Fatal on purpose: the checks below dereference ack, which must hold a value by then.
    ASSERT_EQ(ack.has_value(), taken);
    EXPECT_EQ(told, taken ? std::vector<std::string>{} : std::vector<std::string>{c.why});
    EXPECT_EQ(station.frames().size(), taken ? 1u : 0u);
    if (!taken) continue;
    EXPECT_EQ(ack->address, p.address);
    EXPECT_EQ(ack->channel, 60);
    EXPECT_TRUE(ack->payload.empty());
    EXPECT_EQ(ack->pid, 1);
    EXPECT_EQ(ack->sender, "station");
  }
}

// A firmware sweeping channels gets a reason per channel up to a bound, then one line.
TEST(Station, TellsABoundedNumberOfReasons) {
  Scheduler s;
  Air air(s);
  Station station(air);
  std::vector<std::string> told;
  station.on_ignored = [&](const std::string& why) { told.push_back(why); };
  // Stops short of 60, the channel listened on, so all 60 frames are refused, each for a different
  // reason.
  for (int channel = 0; channel < 60; ++channel) {
    AirPacket p = frame(0, 1);
    p.channel = channel;
    station.receive(p);
  }
  // 16 reasons plus the closing line; the remaining 43 frames add nothing.
  ASSERT_EQ(told.size(), 17u);
  EXPECT_EQ(told[15], "station: frame on channel 15, listening on 60");
  EXPECT_EQ(told[16], "station: further reasons for ignored frames are not told");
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
  // Five frames less one duplicate. Index 1 is 0x20 with PID 2, index 2 the same payload with PID
  // 3, index 3 is 0x30.
  ASSERT_EQ(station.frames().size(), 4u);
  // The time is the end of the first copy; the retransmission at 3 ms does not overwrite it.
  EXPECT_EQ(station.frames()[0].time, 1 * kMs);
  EXPECT_EQ(station.frames()[1].payload[0], 0x20);
  EXPECT_EQ(station.frames()[3].payload[0], 0x30);
  EXPECT_EQ(station.duplicates(), 1);
  EXPECT_EQ(station.acks_sent(), 5);
  station.clear();
  EXPECT_TRUE(station.frames().empty());
  // Same payload and PID as the last frame before clear(), so it would count as a duplicate if
  // that packet were still remembered.
  EXPECT_TRUE(station.receive(frame(0x30, 3)));
  EXPECT_EQ(station.frames().size(), 1u) << "a cleared station has no last packet";
}

TEST(Station, AnAbsentStationHearsNothing) {
  Scheduler s;
  Air air(s);
  Station station(air);
  // The frame matches in every other respect, so only this flag can cause the refusal.
  station.settings.present = false;
  EXPECT_FALSE(station.receive(frame(0, 1)));
  EXPECT_TRUE(station.frames().empty());
  EXPECT_EQ(station.acks_sent(), 0);
}

TEST(Station, LeavesTheAirWhenDestroyed) {
  Scheduler s;
  Air air(s);
  int reports = 0;
  // Starts as true so that the final check passes only if the callback has written false.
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
