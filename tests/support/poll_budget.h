// The poll budget of a transmission under way, found as one would with a debugger: the
// volatile stack word of nRF24_TransmitPacket that counts down by one per STATUS read.
// The routines the poll calls may save a copy of it lower on the stack; the budget itself
// lies in the frame above theirs.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "cpu/cpu.h"
#include "support/bench_session.h"

namespace bench::test {

struct PollBudget {
  std::uint32_t address = 0;
  std::uint32_t value = 0;  // what it holds now
};

// Watches the stack for `watch` of board time while the poll runs, and returns the word
// that counted down.
inline std::optional<PollBudget> find_poll_budget(Session& s, Picos watch = 2 * kMs) {
  Cpu& cpu = s.machine().cpu();
  constexpr std::uint32_t kStackTop = 0x2001'8000;
  constexpr std::uint32_t kFullBudget = 0xFFFFF;
  const std::uint32_t low = (cpu.reg(Cpu::Reg::Sp) & ~3u) - 64;
  const std::size_t n = (kStackTop - low) / 4;
  std::vector<std::uint32_t> before(n), after(n);
  cpu.read_mem(low, before.data(), n * 4);
  s.run(watch);
  cpu.read_mem(low, after.data(), n * 4);
  std::optional<PollBudget> found;
  for (std::size_t i = 0; i < n; ++i)
    if (before[i] <= kFullBudget && after[i] < before[i] && before[i] - after[i] > 20 && before[i] - after[i] < 1000)
      found = PollBudget{low + 4 * static_cast<std::uint32_t>(i), after[i]};
  return found;
}

inline void set_poll_budget(Session& s, const PollBudget& budget, std::uint32_t value) {
  s.machine().cpu().write_mem(budget.address, &value, 4);
}

}  // namespace bench::test
