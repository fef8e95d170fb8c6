// The EXTI model: edge detection, masking, pending bits and the NVIC lines.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "mcu/exti.h"
#include "sim/irq.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {
namespace {

// Drives the Exti model as firmware and hardware would: register writes by offset on one side,
// set_line levels on the other. Results are read from the pending registers, from the interrupt
// levels a recording sink has kept, and from the errors a recording reporter has collected. A line
// usually has to be unmasked and given a trigger before its level moves, since an edge counts only
// under the settings in force when it happens. Registers of the second bank lie 0x20 above those
// of the first.
constexpr std::uint32_t IMR1 = 0x00, EMR1 = 0x04, RTSR1 = 0x08, FTSR1 = 0x0C, SWIER1 = 0x10, PR1 = 0x14, IMR2 = 0x20,
                        EMR2 = 0x24, RTSR2 = 0x28, FTSR2 = 0x2C, SWIER2 = 0x30, PR2 = 0x34;

// Keeps the last level given for each interrupt and counts the calls, so a test can ask for the
// state now or show that nothing was signalled.
class RecordingIrq : public IrqSink {
 public:
  void set_irq_level(int irq, bool level) override {
    levels[irq] = level;
    ++changes;
  }
  bool high(int irq) const {
    // An interrupt that was never signalled reads as low; find does not add an entry for it.
    auto it = levels.find(irq);
    return it != levels.end() && it->second;
  }
  std::map<int, bool> levels;
  int changes = 0;
};

class ExtiTest : public ::testing::Test {
 protected:
  std::uint32_t rd(std::uint32_t off) { return exti.read(off, 4); }
  void wr(std::uint32_t off, std::uint32_t v) { exti.write(off, v, 4); }

  // Members are built in this order, and exti takes references to the three before it, so it has
  // to stay last.
  Scheduler sched;
  RecordingReporter rep;
  RecordingIrq irq;
  Exti exti{sched, rep, irq};
};

TEST_F(ExtiTest, ResetValues) {
  const struct {
    std::uint32_t off, value;
  } cases[] = {{IMR1, 0xFF82'0000}, {EMR1, 0}, {RTSR1, 0}, {FTSR1, 0}, {SWIER1, 0}, {PR1, 0},
               {IMR2, 0x87},        {EMR2, 0}, {RTSR2, 0}, {FTSR2, 0}, {SWIER2, 0}, {PR2, 0}};
  for (const auto& c : cases) EXPECT_EQ(rd(c.off), c.value) << "offset " << c.off;
  // Neither building the model nor reading its registers may signal an interrupt.
  EXPECT_EQ(irq.changes, 0);
}

TEST_F(ExtiTest, EdgeDetectionFollowsTheTriggerSelection) {
  const struct {
    const char* name;
    bool rising, falling;
    std::vector<bool> levels, pending;  // pending after each level; cleared after each step
  } cases[] = {
      {"rising", true, false, {true, true, false, true}, {true, false, false, true}},
      {"falling", false, true, {true, false, false, true, false}, {false, true, false, false, true}},
      {"both", true, true, {true, true, false, true}, {true, false, true, true}},
      {"none", false, false, {true, false}, {false, false}},
  };
  for (const auto& c : cases) {
    Exti e(sched, rep, irq);
    e.write(IMR1, 1u << 4, 4);
    e.write(RTSR1, c.rising ? 1u << 4 : 0, 4);
    e.write(FTSR1, c.falling ? 1u << 4 : 0, 4);
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      e.set_line(4, c.levels[i]);
      EXPECT_EQ(e.pending(4), c.pending[i]) << c.name << " step " << i;
      EXPECT_EQ(irq.high(10), c.pending[i]) << c.name << " step " << i;
      // Clearing after each step makes the next check show that step's edge alone, not one left
      // from earlier.
      e.write(PR1, 1u << 4, 4);
      EXPECT_FALSE(irq.high(10));
    }
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(ExtiTest, AnEdgeOnAMaskedLineIsLost) {
  wr(FTSR1, 1u << 0);
  exti.set_line(0, true);
  exti.set_line(0, false);
  EXPECT_FALSE(exti.pending(0));
  // Unmasking afterwards does not bring the lost edge back; the line has to go up and down again.
  wr(IMR1, rd(IMR1) | 1u << 0);
  EXPECT_EQ(rd(PR1), 0u);
  EXPECT_FALSE(irq.high(6));
  exti.set_line(0, true);
  exti.set_line(0, false);
  EXPECT_TRUE(irq.high(6));
  wr(IMR1, rd(IMR1) & ~1u);  // masking afterwards lowers the NVIC line, the bit stays
  EXPECT_FALSE(irq.high(6));
  EXPECT_EQ(rd(PR1), 1u);
}

TEST_F(ExtiTest, PendingBitsClearByWritingOne) {
  wr(IMR1, rd(IMR1) | 0x3);
  wr(RTSR1, 0x3);
  exti.set_line(0, true);
  exti.set_line(1, true);
  EXPECT_EQ(rd(PR1), 0x3u);
  wr(PR1, 0);  // 0 does nothing
  EXPECT_EQ(rd(PR1), 0x3u);
  wr(PR1, 0x2);
  EXPECT_EQ(rd(PR1), 0x1u);
  EXPECT_TRUE(irq.high(6));
  EXPECT_FALSE(irq.high(7));
}

TEST_F(ExtiTest, SoftwareTriggerSetsPendingOnUnmaskedLines) {
  wr(IMR1, rd(IMR1) | 1u << 1);
  wr(SWIER1, 1u << 1 | 1u << 2);  // line 2 masked: no pending bit
  EXPECT_EQ(rd(SWIER1), 0x6u);
  EXPECT_EQ(rd(PR1), 0x2u);
  EXPECT_TRUE(irq.high(7));
  wr(PR1, 0x6);  // clears both software bits
  EXPECT_EQ(rd(SWIER1), 0u);
  EXPECT_FALSE(irq.high(7));

  wr(SWIER1, 1u << 1);
  // Clearing the pending bit also clears the software bit. Without that, the next write would find
  // it at 1 and trigger nothing.
  wr(PR1, 1u << 1);
  wr(SWIER1, 1u << 1);  // a new 0 -> 1 write triggers again
  EXPECT_EQ(rd(PR1), 0x2u);
  wr(PR1, 1u << 1);
  wr(SWIER1, 1u << 2);  // masked: the software bit sets, no pending bit
  wr(IMR1, rd(IMR1) | 1u << 2);
  wr(SWIER1, 1u << 2);  // already 1: no new trigger
  EXPECT_EQ(rd(PR1), 0u);
}

TEST_F(ExtiTest, EachLineReachesItsNvicLine) {
  const struct {
    int line, irq;
  } cases[] = {{0, 6},   {1, 7},   {2, 8},   {3, 9},   {4, 10},  {5, 23}, {9, 23}, {10, 40}, {13, 40}, {15, 40},
               {16, 1},  {18, 41}, {19, 2},  {20, 3},  {21, 64}, {22, 64}, {35, 1}, {38, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(Exti::irq_of_line(c.line), c.irq) << "line " << c.line;
    const unsigned bank = c.line / 32, bit = c.line % 32;
    // The mask is read first to keep the other lines unmasked, while the trigger register is
    // overwritten, leaving only this line with a rising edge in its bank.
    wr(IMR1 + 0x20 * bank, rd(IMR1 + 0x20 * bank) | 1u << bit);
    wr(RTSR1 + 0x20 * bank, 1u << bit);
    exti.set_line(c.line, true);
    EXPECT_TRUE(irq.high(c.irq)) << "line " << c.line;
    wr(PR1 + 0x20 * bank, 1u << bit);
    EXPECT_FALSE(irq.high(c.irq)) << "line " << c.line;
    exti.set_line(c.line, false);
  }
  // Direct lines have no pending bit and no interrupt through this model, which -1 stands for.
  for (int direct : {17, 23, 27, 31, 32, 34, 39}) EXPECT_EQ(Exti::irq_of_line(direct), -1) << direct;
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(ExtiTest, ASharedNvicLineStaysHighWhileAnyOfItsLinesIsPending) {
  // 0x3E0 is bits 5 to 9, the lines that share interrupt 23.
  wr(IMR1, rd(IMR1) | 0x3E0);
  wr(SWIER1, 1u << 5 | 1u << 9);
  EXPECT_TRUE(irq.high(23));
  wr(PR1, 1u << 5);
  EXPECT_TRUE(irq.high(23));
  wr(PR1, 1u << 9);
  EXPECT_FALSE(irq.high(23));
}

TEST_F(ExtiTest, RtcWakeupLineTriggersOnceWhileTheSignalStaysHigh) {
  wr(IMR1, rd(IMR1) | 1u << 20);
  wr(RTSR1, 1u << 20);
  exti.set_line(20, true);
  EXPECT_TRUE(irq.high(3));
  wr(PR1, 1u << 20);  // the handler's clear
  // Setting a level the line already has is no edge, so the cleared bit stays clear until the line
  // has been low.
  exti.set_line(20, true);
  EXPECT_FALSE(irq.high(3));
  exti.set_line(20, false);
  exti.set_line(20, true);
  EXPECT_TRUE(irq.high(3));
}

TEST_F(ExtiTest, WakeupPendingCoversPendingLinesAndDirectLinesHeldHigh) {
  EXPECT_FALSE(exti.wakeup_pending());
  exti.set_line(27, true);  // USART2 wake-up, unmasked at reset
  EXPECT_TRUE(exti.wakeup_pending());
  // A direct line counts for wake-up by its level and mask alone; it never becomes pending.
  EXPECT_FALSE(exti.pending(27));
  wr(IMR1, rd(IMR1) & ~(1u << 27));
  EXPECT_FALSE(exti.wakeup_pending());
  wr(IMR1, rd(IMR1) | 1u << 0);
  wr(SWIER1, 1u);
  EXPECT_TRUE(exti.wakeup_pending());
  wr(PR1, 1u);
  EXPECT_FALSE(exti.wakeup_pending());
}

TEST_F(ExtiTest, SecondBankServesLinesThirtyTwoToThirtyNine) {
  wr(IMR2, 0x87 | 1u << 3);
  wr(FTSR2, 1u << 3);
  exti.set_line(35, true);
  exti.set_line(35, false);
  EXPECT_EQ(rd(PR2), 1u << 3);
  EXPECT_TRUE(exti.pending(35));
  EXPECT_TRUE(irq.high(1));
  wr(PR2, 1u << 3);
  EXPECT_FALSE(irq.high(1));
  EXPECT_EQ(rd(PR1), 0u);
}

TEST_F(ExtiTest, ResetClearsRegistersAndLowersTheNvicLines) {
  wr(IMR1, 0xFFFF'FFFF);
  wr(SWIER1, 1u << 13);
  ASSERT_TRUE(irq.high(40));
  exti.reset();
  // No PR1 write comes before this, so reset itself has to lower the interrupt.
  EXPECT_FALSE(irq.high(40));
  EXPECT_EQ(rd(IMR1), 0xFF82'0000u);
  EXPECT_EQ(rd(PR1), 0u);
  EXPECT_EQ(rd(SWIER1), 0u);
}

TEST_F(ExtiTest, MisuseAndEventModeAreReported) {
  const struct {
    std::uint32_t off, value;
    unsigned size;
    bool guest_error;  // else unmodelled
  } cases[] = {
      {RTSR1, 1u << 17, 4, true},  // direct line: reserved
      {FTSR1, 1u << 27, 4, true},
      {PR1, 1u << 31, 4, true},
      {IMR2, 1u << 8, 4, true},    // no line 40
      {0x18, 1, 4, true},          // reserved offset
      {IMR1, 1, 2, true},          // halfword write
      {EMR1, 1u << 0, 4, false},   // event mode
  };
  for (const auto& c : cases) {
    // Comparing counts from before and after shows that each write adds exactly one report, of the
    // expected kind and not of the other.
    const auto errors = rep.errors.size(), unmodelled = rep.unmodelled_.size();
    exti.write(c.off, c.value, c.size);
    EXPECT_EQ(rep.errors.size() - errors, c.guest_error ? 1u : 0u) << "offset " << c.off;
    EXPECT_EQ(rep.unmodelled_.size() - unmodelled, c.guest_error ? 0u : 1u) << "offset " << c.off;
  }
  EXPECT_EQ(rd(RTSR1), 0u);  // reserved bits dropped
  // The refused halfword write has left the mask at its reset value.
  EXPECT_EQ(rd(IMR1), 0xFF82'0000u);
  EXPECT_THROW(exti.set_line(40, true), std::out_of_range);
}

}  // namespace
}  // namespace bench
