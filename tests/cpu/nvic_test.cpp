// Nvic: register behaviour and the choice of the exception to take, through its registers.
#include "cpu/nvic.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

constexpr std::uint32_t ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280, IABR = 0x300, IPR = 0x400,
                        ICSR = 0xD04, AIRCR = 0xD0C, SHPR3 = 0xD20, SHCSR = 0xD24, STIR = 0xF00;

TEST(Nvic, ResetValues) {
  Nvic n;
  struct {
    std::uint32_t offset, value;
  } regs[] = {{ISER, 0}, {ISPR, 0}, {IABR, 0}, {IPR, 0}, {ICSR, 1u << 11}, {AIRCR, 0xFA050000}, {SHPR3, 0}, {SHCSR, 0}, {0x004, 2}};
  for (auto r : regs) EXPECT_EQ(n.read(r.offset, 4), r.value) << std::hex << r.offset;
}

TEST(Nvic, EnablePendAndClearRegisters) {
  Nvic n;
  n.write(ISER + 4, 1u << 8, 4);  // IRQ 40
  n.write(ISER + 8, 1u << 17, 4);  // IRQ 81, the last
  n.write(ISER + 8, 1u << 18, 4);  // IRQ 82 does not exist
  EXPECT_EQ(n.read(ISER + 4, 4), 1u << 8);
  EXPECT_EQ(n.read(ICER + 8, 4), 1u << 17);
  n.write(ICER + 4, 1u << 8, 4);
  EXPECT_EQ(n.read(ISER + 4, 4), 0u);
  n.write(ISPR, 1u << 6, 4);
  EXPECT_TRUE(n.pending(exc::kFirstIrq + 6));
  EXPECT_EQ(n.read(ICSR, 4) & (1u << 22), 1u << 22);  // ISRPENDING even while disabled
  EXPECT_EQ(n.highest_pending(), 0);                  // not enabled: not taken
  n.write(ISER, 1u << 6, 4);
  EXPECT_EQ(n.highest_pending(), exc::kFirstIrq + 6);
  EXPECT_EQ((n.read(ICSR, 4) >> 12) & 0x1FF, 22u);  // VECTPENDING
  n.write(ICPR, 1u << 6, 4);
  EXPECT_FALSE(n.pending(exc::kFirstIrq + 6));
  n.write(STIR, 6, 4);
  EXPECT_TRUE(n.pending(exc::kFirstIrq + 6));
}

TEST(Nvic, LevelLinesRependWhileHigh) {
  Nvic n;
  const int e = exc::kFirstIrq + 3;
  n.set_irq_level(3, true);
  EXPECT_TRUE(n.pending(e));
  n.write(ICPR, 1u << 3, 4);  // the line is still high
  EXPECT_TRUE(n.pending(e));
  n.activate(e);
  EXPECT_FALSE(n.pending(e));
  n.deactivate(e);  // still high when its handler returns
  EXPECT_TRUE(n.pending(e));
  n.activate(e);
  n.set_irq_level(3, false);
  n.deactivate(e);
  EXPECT_FALSE(n.pending(e));
  n.set_irq_level(3, true);  // a pulse leaves it pending once
  n.set_irq_level(3, false);
  EXPECT_TRUE(n.pending(e));
}

TEST(Nvic, PriorityBytesKeepFourBits) {
  Nvic n;
  n.write(IPR + 5, 0xFF, 1);
  n.write(IPR + 8, 0x12345678, 4);
  EXPECT_EQ(n.read(IPR + 5, 1), 0xF0u);
  EXPECT_EQ(n.read(IPR + 8, 4), 0x10305070u);
  EXPECT_EQ(n.priority(exc::kFirstIrq + 9), 0x50);
  n.write(SHPR3, 0xC0A00000, 4);
  EXPECT_EQ(n.priority(exc::kPendSv), 0xA0);
  EXPECT_EQ(n.priority(exc::kSysTick), 0xC0);
  EXPECT_EQ(n.priority(exc::kHardFault), -1);
}

TEST(Nvic, AircrNeedsItsKey) {
  Nvic n;
  int resets = 0;
  n.on_reset_request = [&] { ++resets; };
  n.write(AIRCR, 0x0000'0504, 4);  // no key
  EXPECT_EQ(n.prigroup(), 0u);
  EXPECT_EQ(resets, 0);
  n.write(AIRCR, 0x05FA'0500, 4);
  EXPECT_EQ(n.prigroup(), 5u);
  EXPECT_EQ(n.read(AIRCR, 4), 0xFA05'0500u);
  n.write(AIRCR, 0x05FA'0504, 4);
  EXPECT_EQ(resets, 1);
}

// Which of two pending interrupts goes first, and whether the second pre-empts the first.
TEST(Nvic, GroupPriorityDecidesPreemptionSubpriorityOnlyOrder) {
  struct Case {
    unsigned prigroup;
    std::uint8_t prio_a, prio_b;  // IRQ 0 runs, IRQ 1 arrives
    bool b_preempts;
    int first_when_both_pending;
  } cases[] = {
      {0, 0x80, 0x40, true, 17},   {0, 0x40, 0x80, false, 16}, {0, 0x40, 0x40, false, 16},
      {4, 0x50, 0x40, false, 17},  // 3 group bits: 0x50 and 0x40 share group 0x40; sub 1 vs 0
      {3, 0x50, 0x40, true, 17},   {5, 0x70, 0x40, false, 17}, {5, 0x80, 0x40, true, 17},
      {7, 0xF0, 0x00, false, 17},  // no group bits at all: nothing pre-empts
  };
  for (const auto& c : cases) {
    Nvic n;
    n.write(AIRCR, 0x05FA'0000 | c.prigroup << 8, 4);
    n.write(IPR, c.prio_a, 1);
    n.write(IPR + 1, c.prio_b, 1);
    n.write(ISER, 3, 4);
    n.write(ISPR, 3, 4);
    EXPECT_EQ(n.highest_pending(), c.first_when_both_pending) << c.prigroup << " " << int(c.prio_a) << " " << int(c.prio_b);
    n.write(ICPR, 2, 4);
    n.activate(16);
    n.write(ISPR, 2, 4);
    const bool preempts = n.group_priority(17) < n.execution_priority(false, false, 0);
    EXPECT_EQ(preempts, c.b_preempts) << c.prigroup << " " << int(c.prio_a) << " " << int(c.prio_b);
  }
}

TEST(Nvic, MasksLowerTheExecutionPriority) {
  Nvic n;
  EXPECT_EQ(n.execution_priority(false, false, 0), 256);
  EXPECT_EQ(n.execution_priority(true, false, 0), 0);
  EXPECT_EQ(n.execution_priority(false, true, 0), -1);
  EXPECT_EQ(n.execution_priority(false, false, 0x45), 0x40);
  n.write(SHPR3, 0x2000'0000, 4);
  n.activate(exc::kSysTick);
  EXPECT_EQ(n.execution_priority(false, false, 0x80), 0x20);
  EXPECT_EQ(n.read(SHCSR, 4), 1u << 11);  // SYSTICKACT
}

}  // namespace
}  // namespace bench
