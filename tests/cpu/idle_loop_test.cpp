// Which Thumb-2 instructions may sit in a loop that the core fast-forwards: only those
// that read memory, compute in registers, compare or branch.
#include "cpu/idle_loop.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bench
