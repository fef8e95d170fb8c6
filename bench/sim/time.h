// Virtual time of the bench: a signed 64-bit count of picoseconds since the supply
// was first switched on. 2^63 ps is about 106 days of board time, far beyond any run.
#pragma once
#include <cstdint>

namespace bench {

using Picos = std::int64_t;

constexpr Picos kPs = 1;
constexpr Picos kNs = 1000 * kPs;
constexpr Picos kUs = 1000 * kNs;
constexpr Picos kMs = 1000 * kUs;
constexpr Picos kSec = 1000 * kMs;
constexpr Picos kNever = INT64_MAX;

// Duration of `cycles` periods of a clock of `hz`, rounded down, without overflow for
// any run length the bench supports.
constexpr Picos cycles_to_picos(std::uint64_t cycles, std::uint64_t hz) {
  return static_cast<Picos>(static_cast<unsigned __int128>(cycles) * kSec / hz);
}

// Whole cycles of a clock of `hz` that fit in `d`.
constexpr std::uint64_t picos_to_cycles(Picos d, std::uint64_t hz) {
  return d <= 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(d) * hz / kSec);
}

}  // namespace bench
