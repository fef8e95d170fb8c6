// A program stuck in a loop of hardware misuse: its idle loop runs WFI with SLEEPDEEP
// set while a wake-up is pending, so every WFI asks for Stop, is refused and returns at
// once, hundreds of thousands of times per board-second. The refusals in a row are one
// notice with its count and the time of the last, so the trace, and the memory and time
// of the run, do not grow with them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "cpu/scb.h"
#include "mcu/exti.h"
#include "trace/json_report.h"

namespace bench {
namespace {

constexpr std::uint32_t kScr = 0xD10, kSleepDeep = 1u << 2;
constexpr std::uint32_t kImr1 = 0x00, kSwier1 = 0x10;
constexpr int kLine = 1;  // no handler enabled for it: nothing acknowledges it

TEST(WfiFlood, RefusedStopEntriesInARowAreOneNoticeWithTheirCount) {
  Machine m;
  m.log().retain(true);
  m.load(std::string(CPU_FIXTURE_DIR) + "/core.elf");
  m.power_on();
  ASSERT_TRUE(m.run_for(1 * kMs)) << m.failure();  // the idle loop sleeps between its passes
  const std::uint32_t passes = static_cast<std::uint32_t>(m.variable("idle_loops"));
  const std::size_t before = m.log().events().size();

  m.cpu().scb().write(kScr, m.cpu().scb().read(kScr, 4) | kSleepDeep, 4);
  m.exti().write(kImr1, m.exti().read(kImr1, 4) | (1u << kLine), 4);
  m.exti().write(kSwier1, 1u << kLine, 4);
  m.call("systick_start", {4000, 7});  // a tick wakes the core once, and for good
  const Picos from = m.now();
  const Picos flood = 200 * kMs;
  ASSERT_TRUE(m.run_for(flood)) << m.failure();

  const std::uint32_t refused = static_cast<std::uint32_t>(m.variable("idle_loops")) - passes;
  EXPECT_GT(refused, 100'000u) << "the loop spins: each WFI returns at once";
  const auto& events = m.log().events();
  std::vector<Event> notices;
  for (std::size_t i = before; i < events.size(); ++i)
    if (events[i].kind() == EventKind::diag) notices.push_back(events[i]);
  EXPECT_LT(events.size() - before, 5u) << "the wake-up by the tick, then nothing but the notice";
  ASSERT_EQ(notices.size(), 1u) << "one notice for the whole run of refusals";
  const Event& notice = notices[0];
  EXPECT_EQ(notice.diag().level, DiagLevel::Notice);
  EXPECT_EQ(notice.diag().text.rfind("Stop entry ignored", 0), 0u) << notice.diag().text;
  EXPECT_EQ(notice.diag().symbol.rfind("main", 0), 0u) << notice.diag().symbol;
  EXPECT_NEAR(static_cast<double>(notice.repeat), refused, 1.0);
  EXPECT_GE(notice.t, from);
  EXPECT_GT(notice.last_t, from + flood - 1 * kMs);

  // The report says it once, with the count and the time of the last.
  const auto j = event_json(notice);
  EXPECT_EQ(j["repeat"], notice.repeat);
  EXPECT_EQ(j["last_t_ns"], notice.last_t / kNs);
}

}  // namespace
}  // namespace bench
