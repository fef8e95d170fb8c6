// PWR model: reset values, the regulator range change and its limit, backup access,
// low-power mode selection and the internal wake-up flag.
#include "mcu/pwr.h"

#include <gtest/gtest.h>

#include "sim/time.h"

namespace bench {
namespace {

// Exercises the power controller model through its registers, its query methods and simulated
// time. A range change starts with a write to the VOS field, raises VOSF at once and lands 20
// microseconds later, when the range query and the callback follow. The clock limits are judged
// against the stub's sysclk, both on a CR1 write and when the stub announces a change. Tests
// therefore set the frequency first, then write or announce, then advance the scheduler.
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, CR4 = 0x0C, SR1 = 0x10, SR2 = 0x14, SCR = 0x18;
constexpr std::uint32_t DBP = 1u << 8, VOS_MASK = 3u << 9, VOS1 = 1u << 9, VOS2 = 2u << 9, LPR = 1u << 14;
constexpr std::uint32_t EIWUL = 1u << 15, WUFI = 1u << 15, REGLPF = 1u << 9, VOSF = 1u << 10;

class PwrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clocks.sysclk = 24'108'000;  // MSI range 9 with the board's +0.45 %
    pwr.on_range_change = [this] { ++range_changes; };
  }
  std::uint32_t rd(std::uint32_t off) { return pwr.read(off, 4); }
  void wr(std::uint32_t off, std::uint32_t v) { pwr.write(off, v, 4); }
  // Rewrites the VOS field alone, so the low-power mode, DBP and LPR bits survive.
  void set_vos(std::uint32_t vos) { wr(CR1, (rd(CR1) & ~VOS_MASK) | vos); }
  // Moving the time and running the events that have come due are separate steps, and a range
  // change lands only after both.
  void run_for(Picos d) {
    sched.advance_to(sched.now() + d);
    sched.run_due();
  }

  Scheduler sched;
  RecordingReporter rep;
  FixedClocks clocks;
  // Declared after the scheduler, reporter and clocks because members are built in declaration
  // order and this one is built from them.
  Pwr pwr{sched, rep, clocks};
  int range_changes = 0;
};

TEST_F(PwrTest, ResetValues) {
  // 0x200 in CR1 is VOS1, hence range 1, and 0x8000 in CR3 is EIWUL, hence the wake-up line
  // enabled.
  const struct {
    std::uint32_t off, value;
  } cases[] = {{CR1, 0x200}, {CR2, 0}, {CR3, 0x8000}, {CR4, 0}, {SR1, 0}, {SR2, 0}, {SCR, 0}};
  for (const auto& c : cases) EXPECT_EQ(rd(c.off), c.value) << "offset " << c.off;
  EXPECT_EQ(pwr.lpms(), 0);
  EXPECT_EQ(pwr.vos_range(), 1);
  EXPECT_FALSE(pwr.backup_access());
  EXPECT_TRUE(pwr.internal_wakeup_enabled());
  EXPECT_FALSE(pwr.low_power_run());
}

TEST_F(PwrTest, RangeChangeRaisesVosfForTwentyMicroseconds) {
  const struct {
    std::uint32_t vos;
    int range;
  } steps[] = {{VOS2, 2}, {VOS1, 1}};
  // The steps depend on each other: the second is a real change only because the first left range
  // 2 in force.
  for (const auto& s : steps) {
    const int before = pwr.vos_range();
    set_vos(s.vos);
    EXPECT_EQ(rd(SR2) & VOSF, VOSF);
    EXPECT_EQ(pwr.vos_range(), before);  // not there yet
    // Stops one picosecond short of the deadline, so the next step pins the exact moment.
    run_for(20 * kUs - 1);
    EXPECT_EQ(rd(SR2) & VOSF, VOSF);
    run_for(1);
    EXPECT_EQ(rd(SR2) & VOSF, 0u);
    EXPECT_EQ(pwr.vos_range(), s.range);
  }
  // One callback per change that landed, two in total.
  EXPECT_EQ(range_changes, 2);
  set_vos(VOS1);  // the range in force: nothing to wait for
  EXPECT_EQ(rd(SR2) & VOSF, 0u);
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(PwrTest, ReservedVosIsReportedAndIgnored) {
  // The two codes that name no range. Each costs one error, leaves VOS1 in the field and starts no
  // change.
  for (std::uint32_t vos : {0u, 3u << 9}) {
    set_vos(vos);
    EXPECT_EQ(rd(CR1) & VOS_MASK, VOS1);
    EXPECT_EQ(rd(SR2) & VOSF, 0u);
  }
  EXPECT_EQ(rep.errors.size(), 2u);
}

TEST_F(PwrTest, Range2AboveTwentySixMegahertzIsReported) {
  const struct {
    std::uint64_t sysclk;
    bool error;
  } cases[] = {
      {24'108'000, false},  // 24 MHz MSI running 0.45 % fast
      {26'117'000, false},  // a nominal 26 MHz with the same error
      {32'000'000, true},
      {80'360'000, true},
  };
  for (const auto& c : cases) {
    // Goes back to range 1, so that the VOS2 write below is a real change in each case.
    pwr.reset();
    rep.errors.clear();
    clocks.sysclk = c.sysclk;
    set_vos(VOS2);
    // No time has passed, so the limit is judged at the write and not when the range lands.
    EXPECT_EQ(rep.errors.size(), c.error ? 1u : 0u) << c.sysclk;
  }
}

TEST_F(PwrTest, RaisingTheClockInRange2IsReportedOnce) {
  set_vos(VOS2);
  run_for(20 * kUs);
  clocks.sysclk = 48'000'000;
  clocks.changed();
  // A second announcement of the same fault adds no error.
  clocks.changed();
  EXPECT_EQ(rep.errors.size(), 1u);
  // Back to range 1 first, then the clock may rise (checked while VOSF is still high too).
  clocks.sysclk = 24'000'000;
  // Falling back under the limit ends the first fault, so the next rise counts as a new one.
  clocks.changed();
  set_vos(VOS1);
  clocks.sysclk = 48'000'000;
  clocks.changed();
  // Range 2 is still in force while VOSF is high, so 48 MHz is the second error. Once range 1 has
  // landed, the same clock is accepted.
  EXPECT_EQ(rep.errors.size(), 2u);
  run_for(20 * kUs);
  clocks.changed();
  EXPECT_EQ(rep.errors.size(), 2u);
}

TEST_F(PwrTest, LowPowerRun) {
  wr(CR1, rd(CR1) | LPR);  // at 24 MHz: too fast
  EXPECT_EQ(rep.errors.size(), 1u);
  // The error does not block the mode: LPR takes effect and REGLPF follows it.
  EXPECT_TRUE(pwr.low_power_run());
  EXPECT_EQ(rd(SR2) & REGLPF, REGLPF);
  // Leaves the mode first, so the write at 2.009 MHz is a fresh entry, which adds no error.
  wr(CR1, rd(CR1) & ~LPR);
  EXPECT_FALSE(pwr.low_power_run());
  clocks.sysclk = 2'009'000;
  wr(CR1, rd(CR1) | LPR);
  EXPECT_EQ(rep.errors.size(), 1u);
}

TEST_F(PwrTest, ControlFieldsAndTheirQueries) {
  for (int lpms = 0; lpms < 8; ++lpms) {
    wr(CR1, (rd(CR1) & ~7u) | lpms);
    EXPECT_EQ(pwr.lpms(), lpms);
  }
  wr(CR1, rd(CR1) | DBP);
  EXPECT_TRUE(pwr.backup_access());
  wr(CR3, 0);
  EXPECT_FALSE(pwr.internal_wakeup_enabled());
  wr(CR3, EIWUL);
  EXPECT_TRUE(pwr.internal_wakeup_enabled());
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_TRUE(rep.unmodelled_.empty());
}

TEST_F(PwrTest, InternalWakeupFlag) {
  pwr.internal_wakeup_event();
  EXPECT_EQ(rd(SR1) & WUFI, WUFI);
  wr(SCR, 0xFFFF'FFFF);  // SCR clears WUF1..5 and SBF, not WUFI
  EXPECT_EQ(rd(SR1) & WUFI, WUFI);
  EXPECT_EQ(rd(SCR), 0u);
  // The flag goes away through this call, not through a register write.
  pwr.internal_wakeup_cleared();
  EXPECT_EQ(rd(SR1) & WUFI, 0u);

  wr(CR3, 0);  // line disabled: the event leaves no flag
  pwr.internal_wakeup_event();
  EXPECT_EQ(rd(SR1), 0u);
}

TEST_F(PwrTest, StatusRegistersAreReadOnly) {
  pwr.internal_wakeup_event();
  wr(SR1, 0);
  wr(SR2, 0);
  EXPECT_EQ(rep.errors.size(), 2u);
  EXPECT_EQ(rd(SR1) & WUFI, WUFI);
}

TEST_F(PwrTest, UnmodelledFieldsAreReported) {
  wr(CR2, 1u << 0);   // PVDE
  // EIWUL is kept at its reset value, so EWUP1 is the one new bit in this write.
  wr(CR3, EIWUL | 1u);  // EWUP1
  wr(CR4, 1u << 8);   // VBE
  EXPECT_EQ(rd(0x20), 0u);  // PUCRA
  // Three writes and the read of offset 0x20, which returns 0 and is counted as well.
  EXPECT_EQ(rep.unmodelled_.size(), 4u);
}

TEST_F(PwrTest, ResetRestoresEverything) {
  // Starts a change to range 2 that is still pending when the reset comes.
  wr(CR1, DBP | VOS2 | 2);
  wr(CR3, 0);
  pwr.internal_wakeup_event();
  pwr.reset();
  EXPECT_EQ(rd(CR1), 0x200u);
  EXPECT_EQ(rd(CR3), 0x8000u);
  EXPECT_EQ(rd(SR2), 0u);
  EXPECT_EQ(pwr.vos_range(), 1);
  run_for(1 * kMs);  // the cancelled range change does not land later
  EXPECT_EQ(pwr.vos_range(), 1);
}

}  // namespace
}  // namespace bench
