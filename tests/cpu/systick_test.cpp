// SysTick: timing from virtual time, COUNTFLAG, the interrupt and the clock.
#include "cpu/systick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bench {
namespace {

constexpr std::uint32_t CSR = 0x0, RVR = 0x4, CVR = 0x8, CALIB = 0xC;

struct Rig {
  Scheduler sched;
  FixedClocks clocks;
  SysTick tick{sched, clocks};
  int interrupts = 0;
  std::vector<Picos> at;
  Rig() {
    tick.on_interrupt = [this] {
      ++interrupts;
      at.push_back(sched.now());
    };
  }
  void run_to(Picos t) {
    while (sched.next_deadline() <= t) {
      sched.advance_to(sched.next_deadline());
      sched.run_due();
    }
    sched.advance_to(t);
  }
  void set_hclk(std::uint64_t hz) {
    clocks.hclk = hz;
    tick.clock_changed();
  }
};

TEST(SysTick, ResetValues) {
  Rig r;
  EXPECT_EQ(r.tick.read(CSR, 4), 0u);
  EXPECT_EQ(r.tick.read(RVR, 4), 0u);
  EXPECT_EQ(r.tick.read(CVR, 4), 0u);
  EXPECT_EQ(r.tick.read(CALIB, 4), 0x4000270Fu);
}

TEST(SysTick, PeriodIsReloadPlusOneTicksOfTheChosenClock) {
  struct Case {
    std::uint64_t hz;
    std::uint32_t ctrl, reload;
    Picos period;
  } cases[] = {
      {4'000'000, 7, 3999, kMs},         // HCLK
      {80'000'000, 7, 79'999, kMs},      // HCLK after a clock switch
      {4'000'000, 3, 499, kMs},          // HCLK/8
      {24'000'000, 7, 23'999, kMs},      // a period that is not a whole number of picoseconds per cycle
  };
  for (const auto& c : cases) {
    Rig r;
    r.set_hclk(c.hz);
    r.tick.write(RVR, c.reload, 4);
    r.tick.write(CVR, 0, 4);
    r.tick.write(CSR, c.ctrl, 4);
    r.run_to(100 * c.period + c.period / 2);
    EXPECT_EQ(r.interrupts, 100) << c.hz;
    ASSERT_GE(r.at.size(), 2u);
    EXPECT_NEAR(double(r.at[1] - r.at[0]), double(c.period), 1.0) << c.hz;
    EXPECT_NEAR(double(r.at[99]), 100.0 * c.period, 2.0) << c.hz;
  }
}

TEST(SysTick, ValueCountsDownFromTime) {
  Rig r;  // 4 MHz: 250 ns per tick
  r.tick.write(RVR, 999, 4);
  r.tick.write(CSR, 5, 4);  // enabled, HCLK, no interrupt
  r.run_to(250 * kNs);      // first tick loads the reload value
  EXPECT_EQ(r.tick.read(CVR, 4), 999u);
  r.run_to(251 * 250 * kNs);
  EXPECT_EQ(r.tick.read(CVR, 4), 749u);
  r.tick.write(CVR, 1234, 4);  // any write clears it
  EXPECT_EQ(r.tick.read(CVR, 4), 0u);
}

TEST(SysTick, CountflagSetsAtWrapAndClearsOnRead) {
  Rig r;
  r.tick.write(RVR, 99, 4);
  r.tick.write(CSR, 5, 4);
  EXPECT_EQ(r.tick.read(CSR, 4) & (1u << 16), 0u);
  r.run_to(100 * 250 * kNs);
  EXPECT_EQ(r.tick.read(CSR, 4), 0x10005u);
  EXPECT_EQ(r.tick.read(CSR, 4), 0x5u);  // the read cleared it
  r.run_to(200 * 250 * kNs);
  r.tick.write(CVR, 0, 4);  // a write to CVR clears it too
  EXPECT_EQ(r.tick.read(CSR, 4), 0x5u);
  EXPECT_EQ(r.interrupts, 0);  // TICKINT off
}

TEST(SysTick, StopsWithTheClockAndResumesInPhase) {
  Rig r;
  r.tick.write(RVR, 3999, 4);
  r.tick.write(CSR, 7, 4);
  r.run_to(kMs + 500 * kUs);  // one wrap, half way through the next period
  EXPECT_EQ(r.interrupts, 1);
  const std::uint32_t v = r.tick.read(CVR, 4);
  r.set_hclk(0);  // Stop mode
  r.run_to(50 * kMs);
  EXPECT_EQ(r.interrupts, 1);
  EXPECT_EQ(r.tick.read(CVR, 4), v);
  r.set_hclk(4'000'000);
  r.run_to(50 * kMs + 499 * kUs);
  EXPECT_EQ(r.interrupts, 1);
  r.run_to(50 * kMs + 501 * kUs);
  EXPECT_EQ(r.interrupts, 2);
}

TEST(SysTick, WritesBeyondTheRegisterWidthAreTruncatedAndReportedOnce) {
  Rig r;
  std::vector<std::string> misuse;
  r.tick.on_misuse = [&](const std::string& what) { misuse.push_back(what); };
  // 20 000 000 - 1 does not fit 24 bits: the counter keeps 0x312CFF, a 3.22 ms tick at 1 GHz.
  r.set_hclk(1'000'000'000);
  r.tick.write(RVR, 19'999'999, 4);
  EXPECT_EQ(r.tick.read(RVR, 4), 19'999'999u & 0xFF'FFFFu);
  r.tick.write(RVR, 19'999'999, 4);
  r.tick.write(CSR, 7 | 1u << 8, 4);  // a reserved bit
  r.tick.write(CSR, 7 | 1u << 8, 4);
  ASSERT_EQ(misuse.size(), 2u);
  EXPECT_NE(misuse[0].find("24-bit"), std::string::npos);
  EXPECT_NE(misuse[1].find("reserved"), std::string::npos);
  EXPECT_EQ(r.tick.read(CSR, 4), 7u);
  r.run_to(2 * 3'222'784 * kNs);
  EXPECT_EQ(r.interrupts, 2);
}

}  // namespace
}  // namespace bench
