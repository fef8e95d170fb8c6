/*
 * Decodes and builds the `$data#xx` frames of the remote serial protocol, where xx is the sum of
 * the data bytes modulo 256. feed() is a state machine whose state lives in the reader, so a
 * packet may arrive split over several calls; items come out in stream order. rsp_frame() does the
 * reverse for outgoing data, and the hex helpers convert payloads.
 */
#include "debug/rsp_packet.h"

#include <cstdint>
#include <cstdio>

namespace bench {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void RspReader::feed(std::string_view bytes, std::vector<RspItem>& out) {
  for (const char c : bytes) {
    switch (state_) {
      case State::Idle:
        if (c == '$') {
          state_ = State::Data;
          data_.clear();
          sum_ = 0;
          too_long_ = false;
        } else if (c == '\x03') {
          // Only between packets is 0x03 an interrupt; inside one it is ordinary data.
          out.push_back({RspItem::Kind::Interrupt, {}});
        } else if (c == '+') {
          out.push_back({RspItem::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({RspItem::Kind::Nack, {}});
        }
        // Anything else between packets (line noise, a stray '#') is dropped.
        break;
      case State::Data:
      case State::Escape:
        // A '#' ends the packet even right after '}', since a literal '#' in data is sent escaped.
        if (c == '#') {
          state_ = State::Check1;
          break;
        }
        if (c == '$') {  // a new packet before this one ended: this one is lost
          out.push_back({RspItem::Kind::Corrupt, "packet cut short by a new one"});
          data_.clear();
          sum_ = 0;
          too_long_ = false;
          state_ = State::Data;
          break;
        }
        // The sum covers the bytes as sent, so '}' and the byte after it are added before
        // unescaping.
        sum_ += static_cast<unsigned char>(c);
        if (data_.size() >= kMaxPacket) {
          // An oversized packet is still read to its checksum, but no longer stored, so its tail
          // is not taken for new input.
          too_long_ = true;
        } else if (state_ == State::Escape) {
          data_ += static_cast<char>(c ^ 0x20);
          state_ = State::Data;
          break;
        } else if (c == '}') {
          state_ = State::Escape;
          break;
        } else {
          data_ += c;
        }
        state_ = State::Data;
        break;
      case State::Check1:
      case State::Check2: {
        const int d = hex_digit(c);
        if (d < 0) {
          out.push_back({RspItem::Kind::Corrupt, "checksum is not hexadecimal"});
          state_ = State::Idle;
          break;
        }
        if (state_ == State::Check1) {
          // The high digit comes first: "3a" gives 0x30, then 0x3a.
          given_ = static_cast<unsigned>(d) << 4;
          state_ = State::Check2;
          break;
        }
        given_ |= static_cast<unsigned>(d);
        state_ = State::Idle;
        if (too_long_)
          out.push_back({RspItem::Kind::Corrupt, "packet longer than " + std::to_string(kMaxPacket) + " bytes"});
        else if ((sum_ & 0xFF) != given_)
          out.push_back({RspItem::Kind::Corrupt, "checksum mismatch"});
        else
          out.push_back({RspItem::Kind::Packet, std::move(data_)});
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        data_.clear();
        break;
      }
    }
  }
}

// The checksum is taken over the escaped bytes, as feed() expects: "OK" becomes "$OK#9a", and a
// '#' in the data goes out as '}' and 0x03. '*' is escaped as well because it announces run-length
// encoding in replies.
std::string rsp_frame(std::string_view data) {
  std::string out = "$";
  unsigned sum = 0;
  for (const char c : data) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out += '}';
      sum += '}';
      out += static_cast<char>(c ^ 0x20);
      sum += static_cast<unsigned char>(c ^ 0x20);
    } else {
      out += c;
      sum += static_cast<unsigned char>(c);
    }
  }
  // Room for '#', two digits and the terminating null.
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return out + tail;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Use `out` only when this returns true: an odd length leaves it untouched, but a bad digit leaves
// the bytes decoded so far. Empty input succeeds with no bytes.
bool from_hex(std::string_view hex, std::vector<std::uint8_t>& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace bench
