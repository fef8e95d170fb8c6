// SCR.SLEEPONEXIT: on the return from the last active handler to thread mode the core
// goes back to sleep at once (Sleep, or deep sleep with SLEEPDEEP) without running one
// thread instruction; the next interrupt is taken from that sleep. The fixture's thread
// counts its passes round a WFI, so a single thread instruction shows in the count.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "cpu/scb.h"

namespace bench {
namespace {

constexpr std::uint32_t kScr = 0xD10, kSleepOnExit = 1u << 1, kSleepDeep = 1u << 2;

TEST(SleepOnExit, TheThreadNeverRunsAgainAndEachInterruptIsTakenFromSleep) {
  const struct {
    const char* name;
    bool idle_skip;
    bool deep;
    ChipMode sleep;
  } cases[] = {
      {"Sleep", true, false, ChipMode::Sleep},
      {"Sleep, every instruction emulated", false, false, ChipMode::Sleep},
      {"deep sleep (Stop 0)", true, true, ChipMode::Stop0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(BoardConfig{.idle_skip = c.idle_skip});
    m.log().retain(true);
    m.load(std::string(CPU_FIXTURE_DIR) + "/core.elf");
    m.power_on();
    ASSERT_TRUE(m.run_for(1 * kMs)) << m.failure();
    m.call("setup_irqs", {0, 0});
    m.cpu().scb().write(kScr, kSleepOnExit | (c.deep ? kSleepDeep : 0), 4);
    const std::int64_t passes = m.variable("idle_loops");
    for (int i = 1; i <= 3; ++i)
      m.scheduler().at(2 * i * kMs, [&m] {
        m.cpu().set_irq_level(0, true);
        m.cpu().set_irq_level(0, false);
      });
    ASSERT_TRUE(m.run_for(9 * kMs)) << m.failure();

    EXPECT_EQ(m.variable("idle_loops"), passes) << "the thread ran after a handler's return";
    int entries = 0;
    for (std::int64_t i = 0; i < m.variable("trace_len"); ++i)
      entries += (m.variable_bytes("trace")[4 * i] == 0x00 && m.variable_bytes("trace")[4 * i + 1] == 0x01);
    EXPECT_EQ(entries, 3) << "IRQ0 entries: one per pend, each from the sleep";
    int sleeps_after_returns = 0;
    for (const auto& e : m.log().events())
      if (e.kind() == EventKind::mode && e.t > 2 * kMs && e.mode().mode == c.sleep) ++sleeps_after_returns;
    EXPECT_EQ(sleeps_after_returns, 3) << "the core sleeps again at each return";
    EXPECT_EQ(m.mode(), c.sleep);
  }
}

}  // namespace
}  // namespace bench
