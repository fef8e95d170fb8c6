// Which Thumb-2 instructions may sit in a loop that the core fast-forwards: only those
// that read memory, compute in registers, compare or branch; and the proof that the
// passes of a loop exchanging with devices repeat.
#include "cpu/idle_loop.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {
namespace {

struct Case {
  const char* what;
  std::vector<std::uint16_t> halfwords;
  bool pure;
};

std::vector<std::uint8_t> bytes(const std::vector<std::uint16_t>& hws) {
  std::vector<std::uint8_t> out;
  for (auto hw : hws) {
    out.push_back(static_cast<std::uint8_t>(hw));
    out.push_back(static_cast<std::uint8_t>(hw >> 8));
  }
  return out;
}

const Case kCases[] = {
    // A polling loop as the compiler emits it, then single instructions.
    {"ldr literal, ldrb, cmp, beq", {0x4B02, 0x781B, 0x2B00, 0xD0FC}, true},
    {"movs", {0x2001}, true},
    {"cmp registers", {0x4288}, true},
    {"ldr, ldrh, ldr sp-relative", {0x6818, 0x8818, 0x9801}, true},
    {"ldrsb register offset", {0x5618}, true},
    {"b, cbz, it eq, nop", {0xE7FE, 0xB108, 0xBF08, 0xBF00}, true},
    {"pop {r4, pc}, bx lr", {0xBD10, 0x4770}, true},
    {"ldm", {0xC803}, true},
    {"ldr.w, tst.w", {0xF8D3, 0x3000, 0xF013, 0x0F01}, true},
    {"mrs primask", {0xF3EF, 0x8010}, true},
    {"b.w, bl, beq.w", {0xF000, 0xB800, 0xF000, 0xF800, 0xF000, 0x8000}, true},
    {"mul.w, mov.w, nop.w", {0xFB00, 0xF000, 0xEA4F, 0x0000, 0xF3AF, 0x8000}, true},
    {"ldrd, tbb", {0xE9D0, 0x2300, 0xE8D3, 0xF001}, true},

    {"str", {0x6018}, false},
    {"strb", {0x7018}, false},
    {"strh", {0x8018}, false},
    {"str sp-relative", {0x9001}, false},
    {"str register offset", {0x5018}, false},
    {"push", {0xB510}, false},
    {"stmia", {0xC001}, false},
    {"wfi", {0xBF30}, false},
    {"wfe", {0xBF20}, false},
    {"sev", {0xBF40}, false},
    {"yield", {0xBF10}, false},
    {"cpsid i", {0xB672}, false},
    {"bkpt", {0xBE00}, false},
    {"svc", {0xDF00}, false},
    {"udf", {0xDE00}, false},
    {"str.w", {0xF8C3, 0x0000}, false},
    {"strd", {0xE9C0, 0x2300}, false},
    {"push.w", {0xE92D, 0x4010}, false},
    {"strex", {0xE840, 0x1000}, false},
    {"ldrex (sets the exclusive monitor)", {0xE850, 0x0F00}, false},
    {"msr primask", {0xF380, 0x8810}, false},
    {"dsb", {0xF3BF, 0x8F4F}, false},
    {"isb", {0xF3BF, 0x8F6F}, false},
    {"clrex", {0xF3BF, 0x8F2F}, false},
    {"wfi.w", {0xF3AF, 0x8003}, false},
    {"udf.w", {0xF7F0, 0xA000}, false},
    {"vldr (floating point)", {0xED93, 0x0A00}, false},
    {"vadd (floating point)", {0xEE30, 0x0A20}, false},
    {"a store after pure instructions", {0x4B02, 0x781B, 0x6018, 0xD0FC}, false},
    {"a wide instruction cut at the block's end", {0x2001, 0xF8D3}, false},
};

TEST(IdleLoopBlocks, OnlyInstructionsWithoutSideEffectsArePure) {
  for (const auto& c : kCases) {
    const auto code = bytes(c.halfwords);
    EXPECT_EQ(thumb::block_is_pure(code.data(), static_cast<std::uint32_t>(code.size())), c.pure) << c.what;
  }
}

// The proof that passes of a loop repeat, on two small loops traced by hand: a budget
// counted down in RAM and tested with CBZ and SUBS (proved, with the passes before a
// compare could change), and the same counter shifted before its compare, which does not
// move by a constant step even where three passes show the same shifted value (refused).
struct TracedLoop {
  std::map<std::uint32_t, std::uint16_t> code;  // halfword by address
  std::function<ExchangeLoop::Trace(std::uint32_t counter)> pass;
  std::function<ExchangeLoop::Registers(std::uint32_t counter)> head;
};

constexpr std::uint32_t kSp = 0x2000'1000, kXpsr = 0x2100'0000;

ExchangeLoop::Registers regs(std::uint32_t r2, std::uint32_t r3) {
  ExchangeLoop::Registers r{};
  r[2] = r2;
  r[3] = r3;
  r[13] = kSp;
  r[15] = kXpsr;
  return r;
}

std::optional<ExchangeLoop::Proof> prove(const TracedLoop& loop, std::uint32_t first, std::string& why) {
  const ExchangeLoop::Memory memory{
      [&](std::uint32_t pc, std::uint16_t& hw1, std::uint16_t& hw2) {
        if (!loop.code.count(pc)) return false;
        hw1 = loop.code.at(pc);
        hw2 = loop.code.count(pc + 2) ? loop.code.at(pc + 2) : 0;
        return true;
      },
      [&](std::uint32_t addr, std::uint32_t& value) {
        value = first - 3;  // the counter after the three passes
        return addr == kSp + 4;
      }};
  return ExchangeLoop::prove(loop.pass(first), loop.pass(first - 1), loop.pass(first - 2), loop.head(first - 3), memory,
                             why);
}

TEST(ExchangeLoopProof, ABudgetCountedDownIsProvedUpToTheCompareThatEndsIt) {
  // ldr r2,[sp,#4]; cbz r2; ldr r3,[sp,#4]; subs r3,#1; str r3,[sp,#4]; b
  TracedLoop loop{{{0x100, 0x9A01}, {0x102, 0xB112}, {0x104, 0x9B01}, {0x106, 0x3B01}, {0x108, 0x9301}, {0x10A, 0xE7F9}},
                  {},
                  [](std::uint32_t v) { return regs(v + 1, v); }};
  loop.pass = [](std::uint32_t v) {
    return ExchangeLoop::Trace{{0x100, regs(v + 1, v)}, {0x102, regs(v, v)},     {0x104, regs(v, v)},
                               {0x106, regs(v, v)},     {0x108, regs(v, v - 1)}, {0x10A, regs(v, v - 1)}};
  };
  std::string why;
  const auto proof = prove(loop, 100, why);
  ASSERT_TRUE(proof) << why;
  EXPECT_EQ(proof->step[2], 0xFFFF'FFFFu);
  EXPECT_EQ(proof->step[3], 0xFFFF'FFFFu);
  ASSERT_EQ(proof->words.size(), 1u);
  EXPECT_EQ(proof->words[0].addr, kSp + 4);
  EXPECT_EQ(proof->words[0].step, 0xFFFF'FFFFu);
  // The next pass subtracts from 97; SUBS reaching 0 (from 1) changes its flags: passes
  // with 97 down to 2 take the same path.
  EXPECT_EQ(proof->passes, 96u);
}

TEST(ExchangeLoopProof, ACounterShiftedBeforeItsCompareIsRefused) {
  // ldr r2,[sp,#4]; lsrs r3,r2,#4; cmp r3,#3; subs r2,#1; str r2,[sp,#4]; b
  TracedLoop loop{{{0x100, 0x9A01}, {0x102, 0x0913}, {0x104, 0x2B03}, {0x106, 0x3A01}, {0x108, 0x9201}, {0x10A, 0xE7F9}},
                  {},
                  [](std::uint32_t v) { return regs(v, (v + 1) >> 4); }};
  loop.pass = [](std::uint32_t v) {
    const std::uint32_t before = (v + 1) >> 4, after = v >> 4;
    return ExchangeLoop::Trace{{0x100, regs(v, before)}, {0x102, regs(v, before)},    {0x104, regs(v, after)},
                               {0x106, regs(v, after)},  {0x108, regs(v - 1, after)}, {0x10A, regs(v - 1, after)}};
  };
  std::string why;
  EXPECT_FALSE(prove(loop, 100, why)) << "r3 = counter >> 4 reads 6 in all three passes but drops to 5 at 95";
  EXPECT_NE(why.find("reads a counter"), std::string::npos) << why;
}

}  // namespace
}  // namespace bench
