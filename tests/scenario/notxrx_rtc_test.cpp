// expe_notxrx on the bench: the RTC and its wake-up timer as the firmware leaves them,
// read as with a debugger: the end state of a cold start (write protection back on), a
// second RTC_init that takes the warm path, the Shutdown arming that leaves the Stop
// route alone, and the reload value going in unchanged up to 65535.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu/cpu.h"
#include "mcu/exti.h"
#include "mcu/pwr.h"
#include "mcu/rcc.h"
#include "mcu/rtc.h"
#include "support/bench_session.h"
#include "support/wakeup.h"

namespace {

using namespace bench;
using bench::test::Session;

constexpr std::uint32_t kRccBdcr = 0x90, kRtcCr = 0x08, kRtcIsr = 0x0C, kRtcPrer = 0x10, kRtcWutr = 0x14,
                        kRtcWpr = 0x24, kExtiImr1 = 0x00, kExtiRtsr1 = 0x08, kPwrCr3 = 0x08;
constexpr int kRtcWakeupIrq = 3;
constexpr std::uint32_t kLine20 = 1u << 20;

// Whether the RTC registers are write-protected, probed as with a debugger: a write that
// flips CR's hour format (FMT, unused here) takes effect only when they are not; the bit
// is put back. A refused write is reported as misuse, so the boards probed are not strict;
// `no_misuse_so_far` checks the firmware's own part.
bool write_protected(Machine& m) {
  constexpr std::uint32_t kFmt = 1u << 6;
  const std::uint32_t before = m.rtc().read(kRtcCr, 4);
  m.rtc().write(kRtcCr, before ^ kFmt, 4);
  const bool locked = m.rtc().read(kRtcCr, 4) == before;
  if (!locked) m.rtc().write(kRtcCr, before, 4);
  return locked;
}

void no_misuse_so_far(const Session& s) {
  for (const auto& d : s.events(EventKind::diag)) EXPECT_NE(d.diag().level, DiagLevel::GuestError) << d.diag().text;
}

BoardConfig probed() {
  BoardConfig c;
  c.strict = false;
  return c;
}

// A cold start: the backup domain reset (all registers 0 but the experiment the first
// start stores), the LSE on and ready, the RTC on the LSE and enabled with prescalers 127
// and 255, and write protection on again.
TEST(Rtc, ColdStartEndsOnTheLseWithWriteProtectionOn) {
  Session s("expe_notxrx", probed());
  s.cold().run(3 * kSec);
  Machine& m = s.machine();
  no_misuse_so_far(s);

  const std::uint32_t bdcr = m.rcc().read(kRccBdcr, 4);
  EXPECT_EQ(bdcr & 0x3u, 0x3u) << "LSEON, LSERDY";
  EXPECT_EQ((bdcr >> 8) & 0x3u, 1u) << "RTCSEL: LSE";
  EXPECT_NE(bdcr & (1u << 15), 0u) << "RTCEN";
  EXPECT_EQ(m.rtc().read(kRtcPrer, 4), 0x007F00FFu);
  for (int r = 0; r < 32; ++r) EXPECT_EQ(s.backup(r), r == 0 ? 1u : 0u) << "backup register " << r;
  EXPECT_TRUE(write_protected(m));

  // The probe itself: unlocked by the key, the same write takes.
  m.rtc().write(kRtcWpr, 0xCA, 4);
  m.rtc().write(kRtcWpr, 0x53, 4);
  EXPECT_FALSE(write_protected(m));
}

// The prescalers a cold start sets, seen in time rather than read back: armed with a
// reload of 0 just after an edge of the 1 Hz calendar clock, the wake-up timer fires on
// the next edge, which must come a second later (128 x 256 LSE periods) to the microsecond.
TEST(Rtc, ColdStartCalendarClockTicksEverySecond) {
  Session s("expe_notxrx");
  s.cold().run(3 * kSec);
  Machine& m = s.machine();
  std::vector<Picos> rises;  // outlives the board that reports into it
  auto board_wiring = m.rtc().on_wakeup_signal;
  m.rtc().on_wakeup_signal = [&](bool level) {
    if (level) rises.push_back(m.now());
    board_wiring(level);
  };
  const auto arm_and_wait = [&] {
    const std::size_t before = rises.size();
    const Picos armed = m.now();
    m.call("RTC_wakeup_init_from_stop", {0});
    while (rises.size() == before && m.now() < armed + 2 * kSec) s.run(1 * kMs);
    return rises.size() == before ? kNever : rises.back();
  };
  Picos edge = arm_and_wait();
  ASSERT_NE(edge, kNever) << "the wake-up timer never fired";
  for (int i = 1; i <= 3; ++i) {
    s.run(1 * kMs);
    const Picos next = arm_and_wait();
    EXPECT_TRUE(bench::test::lasted_between("calendar second " + std::to_string(i), edge, next,
                                            bench::test::kCalendarSecond - kUs, bench::test::kCalendarSecond + kUs));
    edge = next;
  }
}

// RTC_init called again in the same run finds the LSE running: it changes nothing of the
// backup domain, its registers or its content.
TEST(Rtc, SecondCallTakesTheWarmPath) {
  Session s("expe_notxrx");
  s.cold().run(3 * kSec);
  Machine& m = s.machine();
  m.rtc().set_backup(5, 0xAB);
  m.call("RTC_wakeup_init_from_stop", {7});
  auto state = [&m] {
    std::array<std::uint32_t, 5> regs = {m.rcc().read(kRccBdcr, 4), m.rtc().read(kRtcCr, 4), m.rtc().read(kRtcPrer, 4),
                                         m.rtc().read(kRtcWutr, 4), m.rtc().read(kRtcIsr, 4) & ~0x20u /* RSF */};
    return std::pair{regs, m.backup_registers()};
  };
  const auto before = state();
  const Picos called = m.now();
  m.call("RTC_init");
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(bench::test::none(s.events(EventKind::backup, called)));
  EXPECT_TRUE(bench::test::none(s.events(EventKind::reset, called)));
}

struct RouteCase {
  const char* name;
  bool stop_route_first;  // armed for Stop before the Shutdown arming
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ShutdownArming : public ::testing::TestWithParam<RouteCase> {};

// The Shutdown arming programs the timer (1 Hz clock, reload 7, flag clear, interrupt and
// timer on) and the power controller's internal wake-up line, and leaves EXTI line 20 and
// the RTC wake-up interrupt as they were: untouched after the start-up, or as a Stop
// arming set them.
TEST_P(ShutdownArming, LeavesLine20AndTheWakeupInterruptAsTheyWere) {
  Session s("expe_notxrx", probed());
  s.warm(3).run(100 * kMs);
  Machine& m = s.machine();
  if (GetParam().stop_route_first) m.call("RTC_wakeup_init_from_stop", {3});
  auto route = [&m] {
    Nvic& nvic = m.cpu().nvic();
    return std::tuple{m.exti().read(kExtiImr1, 4) & kLine20, m.exti().read(kExtiRtsr1, 4) & kLine20,
                      nvic.enabled(16 + kRtcWakeupIrq), nvic.priority(16 + kRtcWakeupIrq)};
  };
  const auto before = route();
  EXPECT_EQ(std::get<2>(before), GetParam().stop_route_first);

  // The internal wake-up line is enabled at reset: cleared here, so that only the
  // firmware's own call can set it again.
  constexpr std::uint32_t kEiwul = 1u << 15;
  m.pwr().write(kPwrCr3, m.pwr().read(kPwrCr3, 4) & ~kEiwul, 4);
  ASSERT_EQ(m.pwr().read(kPwrCr3, 4) & kEiwul, 0u);
  m.call("RTC_wakeup_init_from_standby_or_shutdown", {7});
  EXPECT_EQ(route(), before);
  EXPECT_NE(m.pwr().read(kPwrCr3, 4) & kEiwul, 0u) << "EIWUL: the internal wake-up line left disabled";
  const std::uint32_t cr = m.rtc().read(kRtcCr, 4);
  EXPECT_EQ(cr & 0x7u, 0x4u) << "WUCKSEL: the 1 Hz clock";
  EXPECT_NE(cr & (1u << 10), 0u) << "WUTE";
  EXPECT_NE(cr & (1u << 14), 0u) << "WUTIE";
  EXPECT_EQ(m.rtc().read(kRtcWutr, 4), 7u);
  EXPECT_FALSE(m.rtc().wakeup_flag());
  no_misuse_so_far(s);
  EXPECT_TRUE(write_protected(m));
}

INSTANTIATE_TEST_SUITE_P(Routes, ShutdownArming,
                         ::testing::Values(RouteCase{"AfterStartUp", false}, RouteCase{"AfterAStopArming", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The delay goes into the 16-bit reload as it is, 65535 included (a wake-up every
// 65 536 s), with no conversion.
TEST(Rtc, DelayGoesInUnchangedUpTo65535) {
  Session s("expe_notxrx");
  s.warm(3).run(100 * kMs);
  Machine& m = s.machine();
  for (std::uint32_t delay : {0u, 65535u, 1u, 32768u, 7u}) {
    m.call("RTC_wakeup_init_from_stop", {delay});
    EXPECT_EQ(m.rtc().read(kRtcWutr, 4), delay);
    EXPECT_EQ(m.rtc().read(kRtcCr, 4) & 0x7u, 0x4u) << "delay " << delay;
  }
}

}  // namespace
