// FLASH interface model: reset values, the wait-state check against HCLK and the
// regulator range, and the lock of the control register.
#include "mcu/flash.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

// Drives the flash interface model through 32-bit register reads and writes and checks what it
// returns and what it reports. The fixture builds a fresh scheduler, recording reporter and model
// for each test, so error counts start at zero. Wait states are written to ACR, then check_latency
// supplies the clock and regulator range they are judged against. CR stays locked until both keys
// have gone through KEYR in order.
constexpr std::uint32_t ACR = 0x00, KEYR = 0x08, SR = 0x10, CR = 0x14;
constexpr std::uint32_t LOCK = 1u << 31, PG = 1u << 0, ICEN = 1u << 9, ICRST = 1u << 11;
constexpr std::uint32_t KEY1 = 0x4567'0123, KEY2 = 0xCDEF'89AB;

class FlashTest : public ::testing::Test {
 protected:
  std::uint32_t rd(std::uint32_t off) { return flash.read(off, 4); }
  void wr(std::uint32_t off, std::uint32_t v) { flash.write(off, v, 4); }
  // Replaces the low three bits and keeps the cache bits. ws is not masked, so it must stay within
  // 0 to 7.
  void set_latency(unsigned ws) { wr(ACR, (rd(ACR) & ~7u) | ws); }

  Scheduler sched;
  RecordingReporter rep;
  Flash flash{sched, rep};
};

TEST_F(FlashTest, ResetValues) {
  EXPECT_EQ(rd(ACR), 0x600u);
  EXPECT_EQ(rd(SR), 0u);
  EXPECT_EQ(rd(CR), 0xC000'0000u);
  EXPECT_EQ(flash.latency(), 0);
}

TEST_F(FlashTest, LatencyField) {
  for (unsigned ws = 0; ws <= 4; ++ws) {
    set_latency(ws);
    EXPECT_EQ(flash.latency(), static_cast<int>(ws));
  }
  EXPECT_TRUE(rep.errors.empty());
  // Codes 5 to 7 fit the field but are rejected: one error each, and the latency stays at the 4
  // left by the first loop.
  for (unsigned ws = 5; ws <= 7; ++ws) {
    set_latency(ws);
    EXPECT_EQ(flash.latency(), 4);
  }
  EXPECT_EQ(rep.errors.size(), 3u);
}

TEST_F(FlashTest, WaitStatesAgainstHclkAndRange) {
  const struct {
    std::uint64_t hclk;
    int range;
    unsigned ws;
    bool error;
  } cases[] = {
      {16'000'000, 1, 0, false}, {16'072'000, 1, 0, false},  // 16 MHz MSI, 0.45 % fast
      {17'000'000, 1, 0, true},  {24'108'000, 1, 1, false}, {32'000'000, 1, 1, false},
      {48'000'000, 1, 1, true},  {48'000'000, 1, 2, false}, {64'000'000, 1, 3, false},
      {80'360'000, 1, 3, true},  {80'360'000, 1, 4, false}, {100'000'000, 1, 4, true},
      {6'000'000, 2, 0, false},  {8'000'000, 2, 0, true},   {12'000'000, 2, 1, false},
      {18'000'000, 2, 2, false}, {24'108'000, 2, 2, true},  {24'108'000, 2, 3, false},
      {32'000'000, 2, 4, true},  // above what range 2 allows at all
  };
  for (const auto& c : cases) {
    flash.reset();
    // The reporter outlives each case, and the check below expects an exact count.
    rep.errors.clear();
    set_latency(c.ws);
    flash.check_latency(c.hclk, c.range);
    EXPECT_EQ(rep.errors.size(), c.error ? 1u : 0u) << c.hclk << " Hz, range " << c.range << ", " << c.ws << " WS";
  }
}

TEST_F(FlashTest, LoweringTheLatencyIsCheckedAgainstTheLastOperatingPoint) {
  set_latency(4);
  // The model remembers this operating point, so the later ACR writes are judged without another
  // call: 24.108 MHz in range 1 accepts 1 wait state but not 0.
  flash.check_latency(24'108'000, 1);
  set_latency(1);
  EXPECT_TRUE(rep.errors.empty());
  set_latency(0);
  ASSERT_EQ(rep.errors.size(), 1u);
  EXPECT_NE(rep.errors[0].find("needs 1"), std::string::npos);
  flash.check_latency(24'108'000, 1);  // the same fault is not reported twice
  EXPECT_EQ(rep.errors.size(), 1u);
  flash.check_latency(0, 1);  // core clock stopped: nothing to check
  EXPECT_EQ(rep.errors.size(), 1u);
}

TEST_F(FlashTest, ControlRegisterUnlocksWithTheKeySequence) {
  wr(CR, 0);
  EXPECT_EQ(rep.errors.size(), 1u);  // locked
  EXPECT_EQ(rd(CR), 0xC000'0000u);
  wr(KEYR, KEY1);
  wr(KEYR, KEY2);
  EXPECT_EQ(rd(CR) & LOCK, 0u);
  wr(CR, PG);
  EXPECT_EQ(rep.unmodelled_.size(), 1u);  // programming is not modelled
  // Setting LOCK needs no key, and the error count stays at the one from the first write.
  wr(CR, LOCK);
  EXPECT_EQ(rd(CR) & LOCK, LOCK);
  EXPECT_EQ(rep.errors.size(), 1u);
}

TEST_F(FlashTest, AWrongKeyLocksTheControlRegisterUntilReset) {
  wr(KEYR, KEY1);
  // KEY1 where KEY2 is due is the error. The correct pair that follows then has no effect until
  // reset.
  wr(KEYR, KEY1);
  EXPECT_EQ(rep.errors.size(), 1u);
  wr(KEYR, KEY1);
  wr(KEYR, KEY2);
  EXPECT_EQ(rd(CR) & LOCK, LOCK);
  flash.reset();
  wr(KEYR, KEY1);
  wr(KEYR, KEY2);
  EXPECT_EQ(rd(CR) & LOCK, 0u);
}

TEST_F(FlashTest, CacheResetOnlyWithTheCacheDisabled) {
  wr(ACR, rd(ACR) | ICRST);  // ICEN is set at reset
  EXPECT_EQ(rep.errors.size(), 1u);
  // ICEN has to go off in a write of its own before ICRST is set.
  wr(ACR, rd(ACR) & ~(ICEN | ICRST));
  wr(ACR, rd(ACR) | ICRST);
  EXPECT_EQ(rep.errors.size(), 1u);
}

}  // namespace
}  // namespace bench
