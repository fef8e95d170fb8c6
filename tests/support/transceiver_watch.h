// What the transceiver looked like at a moment a person on the bench cares about, and the
// frame counter as the air and the receiving station saw it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "radio/nrf24.h"
#include "radio/station.h"
#include "support/bench_session.h"

namespace bench::test {

// The chip's state and CONFIG register when the MCU enters Shutdown.
struct AtShutdown {
  bool seen = false;
  Nrf24::State state = Nrf24::State::standby1;
  std::uint8_t config = 0;
  Picos t = 0;
};

inline void watch_shutdown(Session& s, AtShutdown& at) {
  Machine& m = s.machine();
  m.log().subscribe([&at, &m](const Event& e) {
    if (e.kind() != EventKind::mode || e.mode().mode != ChipMode::Shutdown || at.seen) return;
    at = {true, m.transceiver()->state(), m.transceiver()->reg(0x00), e.t};
  });
}

// The counter byte (21) of a packet on the air, attempt by attempt.
inline std::vector<int> counters_on_air(const Session& s, Picos from = 0, Picos to = kNever) {
  std::vector<int> out;
  for (const auto& e : s.events(EventKind::radio, from, to))
    out.push_back(std::stoi(e.radio().payload.substr(42, 2), nullptr, 16));
  return out;
}

// The counter byte of each frame the station received.
inline std::vector<int> counters_received(Session& s) {
  std::vector<int> out;
  for (const auto& f : s.machine().station()->frames()) out.push_back(f.payload[21]);
  return out;
}

}  // namespace bench::test
