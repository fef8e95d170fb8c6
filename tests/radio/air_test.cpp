// The air: air times, delivery to receivers, the ACK's way back, loss and its seed.
#include "radio/air.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "sim/scheduler.h"

namespace bench {
namespace {

// A receiver that answers every packet with an empty ACK, or stays silent.
struct Echo : AirReceiver {
  // When false the packet still counts as heard, but no ACK goes back.
  bool answers = true;
  int heard = 0;
  std::optional<AirPacket> receive(const AirPacket& p) override {
    ++heard;
    if (!answers) return std::nullopt;
    // The copy keeps the channel, rate, address and PID. It also keeps the packet's times, which
    // the air replaces: the sender sees an ACK that starts 130 us after the packet's end.
    AirPacket ack = p;
    ack.payload.clear();
    return ack;
  }
};

AirPacket packet(Picos end) {
  AirPacket p;
  p.sender = "board";
  p.channel = 60;
  p.data_rate_bps = 250'000;
  p.crc_bytes = 1;
  p.address = std::vector<std::uint8_t>(5, 0xC2);
  p.payload = std::vector<std::uint8_t>(32, 0x11);
  p.end = end;
  // The start is worked back from the end, so it comes last: air_time needs the rate, address,
  // payload and CRC length. A packet that ends at 0 starts at -1284 us.
  p.start = end - air_time(p);
  return p;
}

void run_all(Scheduler& s) {
  // Going from deadline to deadline lets a callback read the exact time of its event from now().
  // Events scheduled along the way are run too, until none is left.
  while (s.next_deadline() != kNever) {
    s.advance_to(s.next_deadline());
    s.run_due();
  }
}

TEST(Air, AirTimeFollowsTheRateAndThePacketLength) {
  const struct {
    std::uint32_t bps;
    std::size_t address, payload;
    int crc;
    Picos expected;
  } cases[] = {
      {250'000, 5, 32, 1, 1284 * kUs},  // the board's frame
      {250'000, 5, 0, 1, 260 * kUs},    // its ACK
      {250'000, 5, 0, 2, 292 * kUs},
      {1'000'000, 5, 32, 2, 329 * kUs},
      {2'000'000, 3, 1, 0, 24500 * kNs},
  };
  // A frame is 8 bits of preamble, 9 bits of packet control and 8 bits for each byte of address,
  // payload and CRC. The board's frame has 8 + 9 + 8 * 38 = 321 bits, at 4 us each 1284 us; its
  // ACK has 65 bits, 260 us.
  for (const auto& c : cases) EXPECT_EQ(air_time(c.bps, c.address, c.payload, c.crc), c.expected);
}

TEST(Air, TheAckComesBackAfterTheTurnaroundAndItsAirTime) {
  Scheduler s;
  Air air(s);
  Echo echo;
  air.join(echo);
  std::vector<Picos> ack_ends, reports;
  std::vector<bool> acked;
  air.on_packet = [&](const AirPacket&, int attempt, bool a) {
    EXPECT_EQ(attempt, 3);
    reports.push_back(s.now());
    acked.push_back(a);
  };
  // transmit() is called when the packet ends, so the clock is moved to that moment first.
  s.advance_to(2 * kMs);
  air.transmit(packet(2 * kMs), 3, [&](const AirPacket& ack) {
    EXPECT_EQ(ack.start, 2 * kMs + 130 * kUs);
    ack_ends.push_back(s.now());
    return true;
  });
  run_all(s);
  EXPECT_EQ(echo.heard, 1);
  // 130 us of turnaround and 260 us of ACK air time after the packet's end.
  EXPECT_EQ(ack_ends, (std::vector<Picos>{2 * kMs + 390 * kUs}));
  EXPECT_EQ(reports, ack_ends) << "reported when the ACK has arrived";
  EXPECT_EQ(acked, (std::vector<bool>{true}));
}

TEST(Air, WithoutASingleAnswerNoAckArrives) {
  // With 0 neither receiver answers, with 2 both do.
  for (int answering : {0, 2}) {
    SCOPED_TRACE(answering);
    Scheduler s;
    Air air(s);
    Echo a, b;
    a.answers = answering > 0;
    b.answers = answering > 1;
    air.join(a);
    air.join(b);
    // The second flag starts as true, so a report that does not come fails the test as well.
    bool called = false, reported_acked = true;
    air.on_packet = [&](const AirPacket&, int, bool acked) { reported_acked = acked; };
    air.transmit(packet(0), 1, [&](const AirPacket&) { return called = true; });
    run_all(s);
    EXPECT_EQ(a.heard + b.heard, 2);
    EXPECT_FALSE(called) << (answering ? "two ACKs collide" : "nobody answered");
    EXPECT_FALSE(reported_acked);
  }
}

TEST(Air, LossIsDrawnFromTheSeed) {
  auto run = [](double loss, std::uint64_t seed) {
    Scheduler s;
    Air air(s);
    Echo echo;
    air.join(echo);
    air.set_loss(loss);
    air.set_seed(seed);
    std::vector<bool> acked;
    air.on_packet = [&](const AirPacket&, int, bool a) { acked.push_back(a); };
    // The clock stands still in this loop, so all 200 packets end at time 0, and their fate
    // differs only by the draws.
    for (int i = 0; i < 200; ++i) air.transmit(packet(s.now()), 1, [](const AirPacket&) { return true; });
    run_all(s);
    return acked;
  };
  const auto none = run(0.0, 1), all = run(1.0, 1);
  EXPECT_EQ(std::count(none.begin(), none.end(), true), 200);
  EXPECT_EQ(std::count(all.begin(), all.end(), true), 0);
  const auto half = run(0.5, 99);
  EXPECT_EQ(half, run(0.5, 99));
  EXPECT_NE(half, run(0.5, 100));
  // The packet and its ACK must both get through: about a quarter of the attempts do.
  const auto through = std::count(half.begin(), half.end(), true);
  // 200 * 0.5 * 0.5 = 50 are expected, and the bounds leave 20 on either side.
  EXPECT_GT(through, 30);
  EXPECT_LT(through, 70);
}

TEST(Air, LossOutsideZeroToOneIsRefused) {
  Scheduler s;
  Air air(s);
  EXPECT_THROW(air.set_loss(-0.1), std::invalid_argument);
  EXPECT_THROW(air.set_loss(1.5), std::invalid_argument);
  EXPECT_THROW(air.set_loss(std::nan("")), std::invalid_argument);
  // A refused value leaves the loss as it was.
  EXPECT_EQ(air.loss(), 0.0);
}

TEST(Air, RetransmissionsShareTheCrc) {
  // The two packets differ in their times alone, and those do not enter the CRC. The PID and the
  // payload do, down to a single bit.
  AirPacket a = packet(0), b = packet(5 * kMs);
  EXPECT_EQ(packet_crc(a), packet_crc(b));
  b.pid = 1;
  EXPECT_NE(packet_crc(a), packet_crc(b));
  b.pid = a.pid;
  b.payload[31] ^= 1;
  EXPECT_NE(packet_crc(a), packet_crc(b));
  b.crc_bytes = 0;
  // Without CRC bytes the result is 0, whatever the packet holds.
  EXPECT_EQ(packet_crc(b), 0);
}

}  // namespace
}  // namespace bench
