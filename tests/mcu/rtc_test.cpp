// The RTC model, driven through its registers, its clock and its wake-up signal.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "mcu/rtc.h"
#include "sim/clocks.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {
namespace {

// Drives the RTC model through register reads and writes, with simulated time moving only when a
// test moves it. The fixture joins a scheduler, a recording reporter and adjustable clocks to one
// Rtc, and logs each change of the wake-up signal with its time. Most tests build on two
// sequences: one sets the prescalers in initialisation mode, the other arms the wake-up timer.
// They then run event by event until an ISR flag rises and compare that moment with exact
// arithmetic. Refused writes are checked twice, by the register keeping its value and by the count
// of reported errors, so an extra report fails a test as surely as a lost one.
constexpr std::uint32_t TR = 0x00, DR = 0x04, CR = 0x08, ISR = 0x0C, PRER = 0x10, WUTR = 0x14, WPR = 0x24,
                        BKP0R = 0x50;
constexpr std::uint32_t WUTE = 1u << 10, WUTIE = 1u << 14, WUCKSEL = 7;
constexpr std::uint32_t WUTWF = 1u << 2, INITS = 1u << 4, RSF = 1u << 5, INITF = 1u << 6, INIT = 1u << 7,
                        WUTF = 1u << 10;
// One period is 30517578.125 ps, so two of them exceed 2 * kRtcClk by a quarter of a picosecond.
// The limits below therefore add 1.
constexpr Picos kRtcClk = kSec / 32768;  // 30.5 us, rounded down

class RtcTest : public ::testing::Test {
 protected:
  RtcTest() {
    // The lambda reads dbp at each call, so a test can withdraw write access midway by changing
    // the member.
    rtc.backup_access = [this] { return dbp; };
    // Level changes are stored with the simulated time, which lets tests check when an edge came
    // as well as how many there were.
    rtc.on_wakeup_signal = [this](bool level) { signal.emplace_back(sched.now(), level); };
  }

  std::uint32_t rd(std::uint32_t off) { return rtc.read(off, 4); }
  void wr(std::uint32_t off, std::uint32_t v) { rtc.write(off, v, 4); }
  // The two keys must arrive in this order with nothing between them; any further WPR write, such
  // as the one in lock(), closes the registers again.
  void unlock() {
    wr(WPR, 0xCA);
    wr(WPR, 0x53);
  }
  void lock() { wr(WPR, 0xFF); }

  // Stops at each deadline in turn, so an event runs with the clock at its own time instead of at
  // t. An event due exactly at t still runs, and events that it schedules up to t run too.
  void run_until(Picos t) {
    while (sched.next_deadline() <= t) {
      sched.advance_to(sched.next_deadline());
      sched.run_due();
    }
    sched.advance_to(t);
  }
  void run_for(Picos d) { run_until(sched.now() + d); }
  // Runs event by event until every bit of `bits` reads set in ISR; the time it happened.
  std::optional<Picos> run_until_isr(std::uint32_t bits, Picos limit) {
    const Picos end = sched.now() + limit;
    // The flags are tested before time moves, so bits that are already set return the current
    // time. Callers that want a new WUTF must clear the old one first.
    while ((rd(ISR) & bits) != bits) {
      // An event exactly at the limit still counts. Beyond it the clock is left at the limit, so a
      // failed wait also uses up its full time.
      if (sched.next_deadline() > end) {
        sched.advance_to(end);
        return std::nullopt;
      }
      sched.advance_to(sched.next_deadline());
      sched.run_due();
    }
    return sched.now();
  }

  // Write 0 to WUTF only: every other flag gets a 1, INIT keeps its value.
  void clear_wutf() { wr(ISR, (~WUTF & ~INIT) | (rd(ISR) & INIT)); }

  // The calendar set-up of a cold start: returns the moment INIT is cleared, from which
  // the prescalers count.
  Picos init_prescalers(std::uint32_t prer = 0x007F'00FF) {
    unlock();
    wr(ISR, rd(ISR) | INIT);
    EXPECT_TRUE(run_until_isr(INITF, kMs));
    // PRER accepts a write only while INITF is up, hence the wait above. The default gives (127 +
    // 1) x (255 + 1) = 32768, which is 1 Hz from the 32768 Hz clock.
    wr(PRER, prer);
    wr(ISR, rd(ISR) & ~INIT);
    lock();
    return sched.now();
  }

  // The arming sequence of the firmware; returns the moment WUTE is set.
  Picos arm(std::uint32_t wut, std::uint32_t wucksel = 4) {
    unlock();
    // WUTR and WUCKSEL are writable only while WUTWF is set, and WUTWF returns only some clock
    // periods after WUTE is cleared. Setting either field before the wait would be refused when
    // the timer had been running.
    wr(CR, rd(CR) & ~WUTE);
    EXPECT_TRUE(run_until_isr(WUTWF, kMs));
    wr(CR, (rd(CR) & ~WUCKSEL) | wucksel);
    wr(WUTR, wut);
    // A flag left from an earlier run would otherwise end the next wait for WUTF at once.
    clear_wutf();
    wr(CR, rd(CR) | WUTIE);
    // WUTE goes last because it starts the timer and closes WUTR and WUCKSEL to writes.
    wr(CR, rd(CR) | WUTE);
    const Picos armed = sched.now();
    lock();
    return armed;
  }

  // The scheduler, reporter and clocks are declared before rtc because its initialiser uses them,
  // and members are constructed in declaration order.
  Scheduler sched;
  RecordingReporter rep;
  FixedClocks clocks;
  Rtc rtc{sched, rep, clocks};
  bool dbp = true;
  std::vector<std::pair<Picos, bool>> signal;
};

TEST_F(RtcTest, ResetValues) {
  // ISR starts at 0x7, which includes WUTWF, so the wake-up settings can be written straight after
  // reset. WPR reads as 0 whatever was written to it.
  const struct {
    std::uint32_t off, value;
  } cases[] = {{TR, 0}, {DR, 0x2101}, {CR, 0}, {ISR, 0x7}, {PRER, 0x007F00FF}, {WUTR, 0xFFFF}, {WPR, 0}};
  for (const auto& c : cases) EXPECT_EQ(rd(c.off), c.value) << "offset " << c.off;
  for (int i = 0; i < Rtc::kBackupRegisters; ++i) EXPECT_EQ(rd(BKP0R + 4 * i), 0u) << "BKP" << i << "R";
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(RtcTest, RsfRisesAfterTwoClockPeriodsAndClearsByWritingZeroWhenUnlocked) {
  EXPECT_FALSE(rd(ISR) & RSF);
  run_for(2 * kRtcClk + 1);
  EXPECT_TRUE(rd(ISR) & RSF);

  wr(ISR, rd(ISR) & ~RSF);  // locked: refused
  EXPECT_TRUE(rd(ISR) & RSF);
  EXPECT_EQ(rep.errors.size(), 1u);

  unlock();
  // Once unlocked, the zero is accepted and RSF falls, then returns by itself after the same two
  // periods as at the start.
  wr(ISR, rd(ISR) & ~RSF);
  EXPECT_FALSE(rd(ISR) & RSF);
  run_for(2 * kRtcClk + 1);
  EXPECT_TRUE(rd(ISR) & RSF);
}

TEST_F(RtcTest, KeySequencesUnlockOnlyWithCaThen53) {
  // Only the low byte of a key counts, so 0x1CA and 0x253 work as 0xCA and 0x53. A repeated 0xCA
  // still leaves the lock waiting for 0x53, while a different value in between cancels the
  // sequence.
  const struct {
    std::vector<std::uint32_t> keys;
    bool unlocked;
  } cases[] = {
      {{0xCA, 0x53}, true},        {{0x53, 0xCA}, false},       {{0xCA, 0x00, 0x53}, false},
      {{0xCA, 0x53, 0xFF}, false}, {{0xCA, 0x53, 0xCA}, false}, {{0xCA, 0xCA, 0x53}, true},
      {{0x1CA, 0x253}, true},      {{0x53}, false},             {{}, false},
  };
  for (const auto& c : cases) {
    // A new Rtc for each case starts locked, so no case inherits key progress from the one before.
    Scheduler s;
    RecordingReporter r;
    FixedClocks k;
    Rtc fresh(s, r, k);
    fresh.backup_access = [] { return true; };
    for (auto key : c.keys) fresh.write(WPR, key, 4);
    EXPECT_EQ(fresh.read(WPR, 4), 0u);
    // WPR cannot show the lock state, so a CR write serves as the probe: it either sticks or
    // leaves one error.
    fresh.write(CR, WUTIE, 4);
    EXPECT_EQ(fresh.read(CR, 4), c.unlocked ? WUTIE : 0u) << "keys " << ::testing::PrintToString(c.keys);
    EXPECT_EQ(r.errors.size(), c.unlocked ? 0u : 1u) << ::testing::PrintToString(c.keys);
  }
}

TEST_F(RtcTest, LockCoversInitButNotTheFlagsNorTheBackupRegisters) {
  arm(0);
  ASSERT_TRUE(run_until_isr(WUTF, 2 * kSec));
  clear_wutf();  // locked: still clears
  EXPECT_FALSE(rd(ISR) & WUTF);
  wr(BKP0R + 4, 0x1234);
  EXPECT_EQ(rd(BKP0R + 4), 0x1234u);
  EXPECT_TRUE(rep.errors.empty());

  wr(ISR, rd(ISR) | INIT);
  // One millisecond is far longer than the two clock periods INITF needs, so its absence shows
  // that the request was refused and not merely pending.
  run_for(kMs);
  EXPECT_FALSE(rd(ISR) & (INIT | INITF));
  for (std::uint32_t off : {TR, DR, CR, PRER, WUTR}) wr(off, 0);
  // One error for the INIT request and one for each of the five registers in the loop.
  EXPECT_EQ(rep.errors.size(), 6u);
  EXPECT_EQ(rd(CR), WUTE | WUTIE | 4u);
}

TEST_F(RtcTest, EveryWriteNeedsBackupAccess) {
  arm(0);
  ASSERT_TRUE(run_until_isr(WUTF, 2 * kSec));
  dbp = false;
  // This write would be accepted without the unlock keys, so its refusal here comes from dbp
  // alone.
  clear_wutf();
  wr(BKP0R, 7);
  unlock();
  EXPECT_TRUE(rd(ISR) & WUTF);
  EXPECT_EQ(rd(BKP0R), 0u);
  EXPECT_EQ(rep.errors.size(), 4u);  // ISR, BKP0R and both WPR writes

  dbp = true;
  wr(CR, 0);  // still locked: the keys never arrived
  EXPECT_EQ(rd(CR), WUTE | WUTIE | 4u);

  Rtc unwired(sched, rep, clocks);  // backup access not wired: no access
  unwired.write(BKP0R, 7, 4);
  EXPECT_EQ(unwired.read(BKP0R, 4), 0u);
}

TEST_F(RtcTest, BackupRegistersAreThirtyTwoWordsReportedOnWrite) {
  std::vector<std::pair<int, std::uint32_t>> writes;
  rtc.on_backup_write = [&](int reg, std::uint32_t v) { writes.emplace_back(reg, v); };
  for (int i = 0; i < Rtc::kBackupRegisters; ++i) wr(BKP0R + 4 * i, 0xB000'0000u + i);
  for (int i = 0; i < Rtc::kBackupRegisters; ++i) {
    EXPECT_EQ(rd(BKP0R + 4 * i), 0xB000'0000u + i);
    EXPECT_EQ(rtc.backup(i), 0xB000'0000u + i);
  }
  ASSERT_EQ(writes.size(), 32u);
  EXPECT_EQ(writes[31], std::make_pair(31, 0xB000'001Fu));

  rtc.set_backup(0, 42);  // the board's access: no callback
  EXPECT_EQ(rd(BKP0R), 42u);
  EXPECT_EQ(writes.size(), 32u);
  EXPECT_THROW(rtc.set_backup(32, 0), std::out_of_range);

  // 32 words of 4 bytes end at BKP0R + 0x7C, so this write lands on the first address after them.
  wr(BKP0R + 4 * 32, 1);  // past BKP31R: reserved
  EXPECT_EQ(rep.errors.size(), 1u);
}

TEST_F(RtcTest, InitModeIsEnteredTwoClockPeriodsAfterTheRequestAndGatesThePrescalers) {
  unlock();
  wr(PRER, 0x000F'00FF);  // not in initialisation mode
  EXPECT_EQ(rd(PRER), 0x007F'00FFu);
  EXPECT_EQ(rep.errors.size(), 1u);

  const Picos requested = sched.now();
  wr(ISR, rd(ISR) | INIT);
  EXPECT_EQ(rd(ISR) & (INIT | INITF), INIT);
  wr(PRER, 0x000F'00FF);  // INIT requested, INITF not yet up
  EXPECT_EQ(rep.errors.size(), 2u);
  const auto entered = run_until_isr(INITF, kMs);
  ASSERT_TRUE(entered);
  // The request waits for clock edges, so the delay depends on where in a period it falls: more
  // than one period, at most two.
  EXPECT_GT(*entered - requested, kRtcClk);
  EXPECT_LE(*entered - requested, 2 * kRtcClk + 1);
  // Entering initialisation mode also drops RSF.
  EXPECT_FALSE(rd(ISR) & RSF);

  wr(PRER, 0x000F'00FF);
  EXPECT_EQ(rd(PRER), 0x000F'00FFu);
  wr(ISR, rd(ISR) & ~INIT);
  EXPECT_FALSE(rd(ISR) & (INIT | INITF));
  EXPECT_EQ(rep.errors.size(), 2u);
}

TEST_F(RtcTest, InitFlagWaitsForTheRtcClock) {
  clocks.rtc = false;
  clocks.changed();
  unlock();
  wr(ISR, rd(ISR) | INIT);
  // A request that cannot progress for lack of a clock is legal, so it gives a notice and not an
  // error.
  EXPECT_EQ(rep.notices.size(), 1u);
  run_for(kSec);
  EXPECT_FALSE(rd(ISR) & INITF);
  clocks.rtc = true;
  clocks.changed();
  const Picos started = sched.now();
  const auto entered = run_until_isr(INITF, kMs);
  ASSERT_TRUE(entered);
  // The two-period delay counts from the restart of the clock; the second spent waiting without
  // one contributes nothing.
  EXPECT_LE(*entered - started, 2 * kRtcClk + 1);
}

TEST_F(RtcTest, WakeupSettingsOnlyWhileWutwfIsSet) {
  arm(7);
  unlock();
  EXPECT_FALSE(rd(ISR) & WUTWF);
  wr(WUTR, 3);
  // Only WUCKSEL changes in this write. It is refused with an error and the field keeps 4.
  wr(CR, (rd(CR) & ~WUCKSEL) | 0);
  EXPECT_EQ(rd(WUTR), 7u);
  EXPECT_EQ(rd(CR) & WUCKSEL, 4u);
  EXPECT_EQ(rep.errors.size(), 2u);
  wr(CR, rd(CR) & ~WUTIE);  // other fields stay writable
  EXPECT_FALSE(rd(CR) & WUTIE);

  wr(CR, rd(CR) & ~WUTE);
  EXPECT_FALSE(rd(ISR) & WUTWF);  // not at once
  wr(WUTR, 3);
  EXPECT_EQ(rep.errors.size(), 3u);
  const Picos stopped = sched.now();
  const auto writable = run_until_isr(WUTWF, kMs);
  ASSERT_TRUE(writable);
  EXPECT_LE(*writable - stopped, 2 * kRtcClk + 1);
  wr(WUTR, 3);
  wr(CR, (rd(CR) & ~WUCKSEL) | 2);
  EXPECT_EQ(rd(WUTR), 3u);
  EXPECT_EQ(rd(CR) & WUCKSEL, 2u);
  EXPECT_EQ(rep.errors.size(), 3u);
}

// At 1 Hz the first flag comes at the (WUT+1)-th whole second after the end of INIT mode
// that follows the arming, wherever in the second the arming falls; then every WUT+1 s.
TEST_F(RtcTest, WakeupPeriodAtOneHertz) {
  // With WUT 7 armed 2.5 s after INIT, the eight whole seconds that follow are 3 to 10, so the
  // first flag comes at 10 s and the next one 8 s later. WUCKSEL 6 and 7 add 65536 to the count:
  // WUT 7 gives 7 + 1 + 65536 = 65544 s.
  const struct {
    std::uint32_t wut, wucksel;
    Picos arm_after_init;
    std::int64_t first_edge, period_s;
  } cases[] = {
      {0, 4, 100 * kMs, 1, 1},         {7, 4, 100 * kMs, 8, 8},       {7, 4, 500 * kMs, 8, 8},
      {7, 4, 999 * kMs, 8, 8},         {7, 5, 2500 * kMs, 10, 8},     {65535, 4, 300 * kMs, 65536, 65536},
      {0, 6, 300 * kMs, 65537, 65537}, {7, 7, 300 * kMs, 65544, 65544},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "WUT " << c.wut << " WUCKSEL " << c.wucksel);
    // Clears the previous timer and prescaler state. Simulated time keeps running across cases, so
    // each takes its own t0.
    rtc.backup_domain_reset();
    const Picos t0 = init_prescalers();
    run_until(t0 + c.arm_after_init);
    arm(c.wut, c.wucksel);
    const auto first = run_until_isr(WUTF, (c.first_edge + 1) * kSec);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first - t0, c.first_edge * kSec);
    clear_wutf();
    const auto second = run_until_isr(WUTF, (c.period_s + 1) * kSec);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second - *first, c.period_s * kSec);
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(RtcTest, PrescalersAndDividedClocksSetThePeriod) {
  // The period is the divided clock times WUT + 1. RTCCLK/16 with WUT 2047 gives 16 x 2048 = 32768
  // cycles, or 1 s; RTCCLK/4 with WUT 1 gives only 8 cycles.
  const struct {
    std::uint32_t prer, wucksel, wut;
    std::uint64_t period_cycles;  // RTCCLK periods
  } cases[] = {
      {0x007F'00FF, 4, 0, 32768},      // 128 x 256: 1 Hz
      {0x001F'00FF, 4, 3, 32768},      // 32 x 256: 4 Hz, 4 edges
      {0x0000'0000, 4, 99, 100},       // no division: ck_spre = RTCCLK
      {0x007F'00FF, 0, 2047, 32768},   // RTCCLK/16
      {0x007F'00FF, 1, 4095, 32768},   // RTCCLK/8
      {0x007F'00FF, 2, 1, 8},          // RTCCLK/4
      {0x007F'00FF, 3, 16383, 32768},  // RTCCLK/2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "PRER " << c.prer << " WUCKSEL " << c.wucksel << " WUT " << c.wut);
    rtc.backup_domain_reset();
    init_prescalers(c.prer);
    run_for(123 * kMs);
    const Picos armed = arm(c.wut, c.wucksel);
    const Picos period = cycles_to_picos(c.period_cycles, 32768);
    const auto first = run_until_isr(WUTF, 2 * period + kMs);
    ASSERT_TRUE(first);
    EXPECT_LE(*first - armed, period + 1);
    // Arming falls somewhere inside a tick of the selected clock, so the first period may be short
    // by up to one tick. For four 0.25 s ticks the flag comes later than 0.75 s and no later than
    // 1 s after arming.
    EXPECT_GT(*first - armed, period - period / (c.wut + 1) - 1);
    clear_wutf();
    const auto second = run_until_isr(WUTF, 2 * period + kMs);
    ASSERT_TRUE(second);
    // Both times are whole picoseconds, so their difference may miss the exact period by one.
    EXPECT_NEAR(static_cast<double>(*second - *first), static_cast<double>(period), 1.0);
  }
}

TEST_F(RtcTest, WakeupTimerPausesWhileTheRtcClockStops) {
  const Picos t0 = init_prescalers();
  run_until(t0 + 500 * kMs);
  arm(7);
  // By now the edges at 1, 2 and 3 s have been counted, and a quarter of the next second is in the
  // prescalers. That part is kept: after the restart at 13.25 s the fourth edge comes at 14 s and
  // the eighth at 18 s.
  run_until(t0 + 3250 * kMs);
  clocks.rtc = false;
  clocks.changed();
  run_until(t0 + 13250 * kMs);
  EXPECT_FALSE(rd(ISR) & WUTF);
  clocks.rtc = true;
  clocks.changed();
  const auto flag = run_until_isr(WUTF, 20 * kSec);
  ASSERT_TRUE(flag);
  EXPECT_EQ(*flag - t0, 18 * kSec);  // 8 s of running clock, 10 s stopped
}

TEST_F(RtcTest, WakeupSignalFollowsFlagAndInterruptEnable) {
  const Picos t0 = init_prescalers();
  arm(0);
  ASSERT_TRUE(run_until_isr(WUTF, 2 * kSec));
  ASSERT_EQ(signal.size(), 1u);
  EXPECT_EQ(signal[0], std::make_pair(t0 + kSec, true));

  wr(ISR, 0xFFFF'FFFF & ~INIT);  // 1 keeps the flag
  EXPECT_TRUE(rd(ISR) & WUTF);
  // Time reaches t0 + 2.5 s. The wake-up at 2 s finds the flag already set, so the signal does not
  // move, and after the clearing below the next rising edge is the one at 3 s.
  run_for(1500 * kMs);  // the flag stays up: no new edge for EXTI
  EXPECT_EQ(signal.size(), 1u);
  clear_wutf();
  EXPECT_FALSE(rd(ISR) & WUTF);
  ASSERT_EQ(signal.size(), 2u);
  EXPECT_FALSE(signal[1].second);
  ASSERT_TRUE(run_until_isr(WUTF, 2 * kSec));
  EXPECT_EQ(signal.back(), std::make_pair(t0 + 3 * kSec, true));

  // Without WUTIE the flag rises alone; enabling it then raises the signal.
  clear_wutf();
  unlock();
  wr(CR, rd(CR) & ~WUTIE);
  ASSERT_TRUE(run_until_isr(WUTF, 2 * kSec));
  EXPECT_FALSE(rtc.wakeup_signal());
  // The signal is the level of flag and enable together, so enabling with WUTF already up raises
  // it at once, without waiting for another period.
  wr(CR, rd(CR) | WUTIE);
  EXPECT_TRUE(rtc.wakeup_signal());
  EXPECT_EQ(signal.back(), std::make_pair(sched.now(), true));
}

TEST_F(RtcTest, SystemResetKeepsEverythingButInitMode) {
  const Picos t0 = init_prescalers(0x003F'01FF);
  wr(BKP0R + 12, 0xCAFE);
  run_until(t0 + 200 * kMs);
  arm(4);
  // Left unlocked on purpose: the CR write after the reset shows that the reset does not restore
  // the lock.
  unlock();
  run_until(t0 + 2 * kSec);
  rtc.reset();

  EXPECT_EQ(rd(BKP0R + 12), 0xCAFEu);
  EXPECT_EQ(rd(PRER), 0x003F'01FFu);
  EXPECT_EQ(rd(WUTR), 4u);
  wr(CR, rd(CR));  // still unlocked
  EXPECT_TRUE(rep.errors.empty());
  const auto flag = run_until_isr(WUTF, 10 * kSec);
  ASSERT_TRUE(flag);
  // Armed at 0.2 s with WUT 4, the fifth whole second is 5 s. The prescalers, 64 x 512, still give
  // 1 Hz, and the reset at 2 s moves nothing.
  EXPECT_EQ(*flag - t0, 5 * kSec);  // on the schedule set before the reset

  wr(ISR, rd(ISR) | INIT);
  ASSERT_TRUE(run_until_isr(INITF, kMs));
  // Initialisation mode is the state a system reset does end, with RSF cleared as well.
  rtc.reset();
  EXPECT_FALSE(rd(ISR) & (INIT | INITF | RSF));
  lock();
  rtc.reset();
  wr(CR, 0);  // the lock survives a reset too
  EXPECT_EQ(rep.errors.size(), 1u);
}

TEST_F(RtcTest, BackupDomainResetClearsEverything) {
  init_prescalers(0x003F'01FF);
  wr(BKP0R, 3);
  arm(0);
  ASSERT_TRUE(run_until_isr(WUTF, 2 * kSec));
  ASSERT_TRUE(rtc.wakeup_signal());
  // Unlocking first makes the refused CR write below meaningful: the lock it meets was put back by
  // the backup domain reset.
  unlock();

  rtc.backup_domain_reset();
  EXPECT_FALSE(rtc.wakeup_signal());
  // The drop in level also goes through the callback, so a listener sees the falling edge.
  EXPECT_FALSE(signal.back().second);
  const struct {
    std::uint32_t off, value;
  } cases[] = {{CR, 0}, {ISR, 0x7}, {PRER, 0x007F00FF}, {WUTR, 0xFFFF}, {BKP0R, 0}};
  for (const auto& c : cases) EXPECT_EQ(rd(c.off), c.value) << "offset " << c.off;
  wr(CR, WUTIE);  // locked again
  EXPECT_EQ(rd(CR), 0u);
  EXPECT_EQ(rep.errors.size(), 1u);
  run_for(5 * kSec);
  EXPECT_FALSE(rd(ISR) & WUTF);  // the timer is off
}

TEST_F(RtcTest, SettingTheCalendarIsHeldButReportedAsUnmodelled) {
  unlock();
  wr(TR, 0x0012'3456);  // outside initialisation mode
  EXPECT_EQ(rd(TR), 0u);
  EXPECT_EQ(rep.errors.size(), 1u);
  wr(ISR, rd(ISR) | INIT);
  ASSERT_TRUE(run_until_isr(INITF, kMs));
  // The value is stored and reads back, but each accepted calendar write also files one report,
  // hence two in the end.
  wr(TR, 0x0012'3456);
  wr(DR, 0x0024'C315);
  EXPECT_EQ(rd(TR), 0x0012'3456u);
  EXPECT_EQ(rd(DR), 0x0024'C315u);
  EXPECT_TRUE(rd(ISR) & INITS);  // year 24
  EXPECT_EQ(rep.unmodelled_.size(), 2u);
}

TEST_F(RtcTest, MisuseAndUnmodelledFeaturesAreReported) {
  unlock();
  const struct {
    std::uint32_t off, value;
    unsigned size;
    bool guest_error;  // else unmodelled
  } cases[] = {
      {CR, WUTIE, 2, true},             // halfword write
      {0x18, 1, 4, true},               // reserved address
      {CR, 1u << 7, 4, true},           // reserved CR bit
      {0x1C, 0x1234, 4, false},         // ALRMAR
      {0x3C, 1, 4, false},              // CALR
      {CR, 1u << 8, 4, false},          // ALRAE
      {CR, 1u << 23 | 1u << 8, 4, false},  // COE
  };
  for (const auto& c : cases) {
    // Reports pile up over the cases, so each case compares against the counts taken just before
    // its write. A write with two unmodelled bits, as in the last case, still gives a single
    // report.
    const auto errors = rep.errors.size(), unmodelled = rep.unmodelled_.size();
    rtc.write(c.off, c.value, c.size);
    EXPECT_EQ(rep.errors.size() - errors, c.guest_error ? 1u : 0u) << "offset " << c.off << " value " << c.value;
    EXPECT_EQ(rep.unmodelled_.size() - unmodelled, c.guest_error ? 0u : 1u) << "offset " << c.off;
  }
  EXPECT_EQ(rd(CR) & WUTIE, 0u);  // the halfword write did nothing

  // WUT 0 on RTCCLK/2 is a forbidden setting.
  const auto errors = rep.errors.size();
  // The arming runs through as usual, and the forbidden pair adds exactly one error.
  arm(0, 3);
  EXPECT_EQ(rep.errors.size(), errors + 1);
}

}  // namespace
}  // namespace bench
