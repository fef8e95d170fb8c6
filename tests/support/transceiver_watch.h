// What the transceiver looked like at a moment a person on the bench cares about.
#pragma once
#include <cstdint>

#include "radio/nrf24.h"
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

}  // namespace bench::test
