// The idle-loop fast-forward on the real image: experiment 1 waits at 80 MHz in a loop on
// two RAM variables, and nearly all of that loop is counted rather than emulated, to the
// same instruction count; a debugger's veto keeps every instruction emulated.
#include <gtest/gtest.h>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "cpu/elf_image.h"
#include "support/bench_session.h"

namespace bench {
namespace {

struct Counts {
  std::uint64_t instructions, skipped;
  std::uint32_t ticks;
};

// Experiment 1 from a warm start, waiting for the press for 1 s: a hundred ticks, each
// with its pass through the waiting loop (every instruction of it emulated without the
// skip, 80 million a second).
Counts experiment1_waiting(bool skip, std::function<bool(std::uint32_t, std::uint32_t)> veto = {}) {
  test::Session s("expe_txrx", BoardConfig{.idle_skip = skip});
  Machine& m = s.machine();
  if (veto) m.cpu().set_skip_veto(std::move(veto));
  s.warm(1);
  EXPECT_TRUE(m.run_for(1 * kSec)) << m.failure();
  return {m.cpu().instructions(), m.cpu().instructions_skipped(), static_cast<std::uint32_t>(m.variable("ticks"))};
}

TEST(IdleSkip, WaitingLoopIsCountedNotEmulatedToTheSameInstructionCount) {
  const Counts every = experiment1_waiting(false);
  const Counts skip = experiment1_waiting(true);
  EXPECT_EQ(every.skipped, 0u);
  EXPECT_EQ(skip.instructions, every.instructions);
  EXPECT_EQ(skip.ticks, every.ticks);
  EXPECT_GT(skip.skipped, skip.instructions * 9 / 10) << "the waiting loop is most of experiment 1";
}

TEST(IdleSkip, VetoKeepsTheLoopEmulatedAndSeesItsAddresses) {
  const ElfImage image(test::image("expe_txrx"));
  const Symbol* main_fn = image.find("main");
  ASSERT_NE(main_fn, nullptr);
  bool asked_about_main = false;
  const Counts vetoed = experiment1_waiting(true, [&](std::uint32_t lo, std::uint32_t hi) {
    if (lo >= main_fn->address && hi <= main_fn->address + main_fn->size) asked_about_main = true;
    return true;
  });
  EXPECT_EQ(vetoed.skipped, 0u);
  EXPECT_TRUE(asked_about_main) << "the waiting loop lies in main";
  EXPECT_EQ(vetoed.instructions, experiment1_waiting(false).instructions);
}

}  // namespace
}  // namespace bench
