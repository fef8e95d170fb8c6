// Framing of the remote protocol: whatever way the bytes are split, the same items come
// out; escapes are undone; bad checksums and oversized packets are items, not crashes.
#include <gtest/gtest.h>

#include "debug/rsp_packet.h"

namespace {

using bench::RspItem;
using bench::RspReader;
using Kind = RspItem::Kind;

// One reader takes the pieces in turn, so a packet cut at a chunk border is completed by a later
// feed. substr shortens the last piece; a chunk of 0 would never end the loop.
std::vector<RspItem> read_all(const std::string& bytes, std::size_t chunk) {
  RspReader r;
  std::vector<RspItem> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) r.feed(std::string_view(bytes).substr(i, chunk), out);
  return out;
}

TEST(RspReader, SameItemsWhateverTheSplit) {
  // Six items. The lone 'g' sums to 67, so #00 is a bad checksum; the last packet carries the
  // protocol's own '#', '$' and '}' as data.
  const std::string stream = "+" + bench::rsp_frame("m8000000,4") + "\x03-" + "$g#00" + bench::rsp_frame("X0,3:#$}");
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 1000u}) {
    const auto items = read_all(stream, chunk);
    ASSERT_EQ(items.size(), 6u) << chunk;
    EXPECT_EQ(items[0].kind, Kind::Ack);
    EXPECT_EQ(items[1].kind, Kind::Packet);
    EXPECT_EQ(items[1].data, "m8000000,4");
    EXPECT_EQ(items[2].kind, Kind::Interrupt);
    EXPECT_EQ(items[3].kind, Kind::Nack);
    EXPECT_EQ(items[4].kind, Kind::Corrupt) << "bad checksum";
    EXPECT_EQ(items[5].kind, Kind::Packet);
    EXPECT_EQ(items[5].data, "X0,3:#$}") << "escapes undone";
  }
}

TEST(RspReader, OversizedPacketIsOneCorruptItemAndTheReaderRecovers) {
  const std::string stream = "$" + std::string(3 * RspReader::kMaxPacket, 'a') + "#00" + bench::rsp_frame("?");
  const auto items = read_all(stream, 512);
  // An overlong packet must count once, not once per buffer filled, and its tail must not swallow
  // the frame after it.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, Kind::Corrupt);
  EXPECT_EQ(items[1].data, "?");
}

// Three bytes become "4101ff" and come back; "abc" has half a byte left over and "zz" has no
// hexadecimal digit.
TEST(RspHex, RoundTripAndRejects) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(bench::from_hex(bench::to_hex("A\x01\xff"), out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{'A', 1, 0xff}));
  EXPECT_FALSE(bench::from_hex("abc", out));
  EXPECT_FALSE(bench::from_hex("zz", out));
}

}  // namespace
