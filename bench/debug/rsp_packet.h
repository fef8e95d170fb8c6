// Framing of the GDB remote serial protocol: "$data#cc" packets with a two-digit checksum,
// the '+' and '-' acknowledgements, and the Ctrl-C byte (0x03) that interrupts a running
// target. The reader takes bytes as they come (any split) and never trusts them: a bad
// checksum, a packet longer than the agreed size or a stray byte gives an item of its own
// that the server answers, and nothing in the stream can make it grow without bound.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

struct RspItem {
  enum class Kind { Packet, Interrupt, Ack, Nack, Corrupt };
  Kind kind;
  std::string data;  // Packet: the payload with escapes undone; Corrupt: what was wrong
};

class RspReader {
 public:
  static constexpr std::size_t kMaxPacket = 4096;

  // Appends the items completed by `bytes`.
  void feed(std::string_view bytes, std::vector<RspItem>& out);
  // Bytes of a packet not yet complete (for a stream that ends in the middle of one).
  bool in_packet() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Data, Escape, Check1, Check2 };
  State state_ = State::Idle;
  std::string data_;
  unsigned sum_ = 0, given_ = 0;
  bool too_long_ = false;
};

// "$data#cc" with '#', '$', '}' and '*' escaped.
std::string rsp_frame(std::string_view data);

// Hex helpers for payloads.
std::string to_hex(const std::uint8_t* bytes, std::size_t n);
std::string to_hex(std::string_view text);
// False on an odd length or a non-hex digit.
bool from_hex(std::string_view hex, std::vector<std::uint8_t>& out);

}  // namespace bench
