// An interrupt that comes due in the last instructions before a WFI with SLEEPDEEP set.
// The core runs a block of instructions at once, so the bench places the interrupt by the
// time of the event that raised it: before the WFI's own cycle, the core takes it first and
// executes the WFI on its return, entering Stop as if nothing had happened; within that
// cycle, the WFI finds it pending and does not sleep (the handler runs, the loop goes on).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "cpu/scb.h"

namespace bench {
namespace {

constexpr std::uint32_t kScr = 0xD10, kSleepDeep = 1u << 2;

// The fixture's idle loop (one pass, then WFI) with IRQ0..3 enabled, SLEEPDEEP set (Stop 0
// by PWR's reset value), IRQ0 pended at 2 ms to wake it from the Sleep it is in, and IRQ1
// pended at `irq1_at` when given.
struct Board {
  Machine m;
  explicit Board(Picos irq1_at = kNever) {
    m.log().retain(true);
    m.load(std::string(CPU_FIXTURE_DIR) + "/core.elf");
    m.power_on();
    EXPECT_TRUE(m.run_for(1 * kMs)) << m.failure();
    m.call("setup_irqs", {0, 0});
    m.cpu().scb().write(kScr, m.cpu().scb().read(kScr, 4) | kSleepDeep, 4);
    pend_at(0, 2 * kMs);
    if (irq1_at != kNever) pend_at(1, irq1_at);
    EXPECT_TRUE(m.run_for(10 * kMs)) << m.failure();
  }
  void pend_at(int irq, Picos t) {
    m.scheduler().at(t, [this, irq] {
      m.cpu().set_irq_level(irq, true);
      m.cpu().set_irq_level(irq, false);
    });
  }
  std::vector<std::pair<Picos, ChipMode>> modes() const {
    std::vector<std::pair<Picos, ChipMode>> out;
    for (const auto& e : m.log().events())
      if (e.kind() == EventKind::mode && e.t >= 2 * kMs) out.push_back({e.t, e.mode().mode});
    return out;
  }
};

TEST(WfiDeepSleep, AnInterruptJustBeforeTheWfiIsTakenFirstAndStopFollows) {
  Picos wfi = 0;  // the Stop entry after IRQ0's pass, on a run left alone
  std::int64_t passes = 0;
  {
    Board probe;
    const auto modes = probe.modes();
    ASSERT_GE(modes.size(), 2u);
    ASSERT_EQ(modes.back().second, ChipMode::Stop0);
    wfi = modes.back().first;
    passes = probe.m.variable("idle_loops");
  }
  const Picos cycle = kSec / 4'018'000;  // the MSI's 4 MHz at reset, +0.45 %
  const struct {
    const char* when;
    Picos before_wfi;
    bool stop_kept;  // Stop entered at the WFI and kept to the end
  } cases[] = {
      {"three cycles before the WFI", 3 * cycle, true},
      {"in the WFI's own cycle", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Board b(wfi - c.before_wfi);
    const auto modes = b.modes();
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back().second, ChipMode::Stop0);
    if (c.stop_kept) {
      EXPECT_LT(modes.back().first - wfi, 200 * cycle) << "Stop right after the handler";
      EXPECT_EQ(b.m.variable("idle_loops"), passes) << "the handler returned to the WFI";
    } else {
      EXPECT_GT(modes.back().first, wfi) << "the WFI did not sleep: another pass, then Stop";
      EXPECT_EQ(b.m.variable("idle_loops"), passes + 1);
    }
    for (std::size_t i = 1; i < modes.size(); ++i)
      EXPECT_FALSE(modes[i - 1].second == ChipMode::Stop0 && modes[i].first - modes[i - 1].first < 100 * kUs)
          << "a Stop entered and left at once at " << modes[i - 1].first;
  }
}

}  // namespace
}  // namespace bench
