// decode_access: the address, size and direction of Thumb-2 loads and stores.
#include "cpu/thumb_access.h"

#include <gtest/gtest.h>

namespace bench::thumb {
namespace {

TEST(ThumbAccess, DecodesLoadsAndStores) {
  // r0 = 0, r1 = 0x11, r2 = 0x20001000, r3 = 0x10, sp = 0x20002000
  auto reg = [](unsigned n) -> std::uint32_t {
    switch (n) {
      case 1: return 0x11;
      case 2: return 0x20001000;
      case 3: return 0x10;
      case 13: return 0x20002000;
      default: return 0;
    }
  };
  struct Case {
    const char* text;
    // hw2 is 0 in the rows whose instruction is a single halfword.
    std::uint16_t hw1, hw2;
    // The instruction's own address. Thumb code reads PC as this plus 4, rounded down to a word,
    // so the literal load at 0x20 with offset -16 gives 0x24 - 16 = 0x14.
    std::uint32_t pc;
    bool write;
    // The lowest address touched and the bytes moved in total: pushing three registers from
    // 0x20002000 gives 0x20001FF4 and 12. A post-indexed load uses the base before its update.
    std::uint32_t address, size;
  } cases[] = {
      {"ldr r0, [pc, #8]", 0x4802, 0, 0x0, false, 0xC, 4},
      {"str r1, [r2, r3]", 0x50D1, 0, 0x2, true, 0x20001010, 4},
      {"ldrb r1, [r2, #5]", 0x7951, 0, 0x4, false, 0x20001005, 1},
      {"strh r1, [r2, #6]", 0x80D1, 0, 0x6, true, 0x20001006, 2},
      {"ldr r1, [sp, #16]", 0x9904, 0, 0x8, false, 0x20002010, 4},
      {"push {r4, r5, lr}", 0xB530, 0, 0xA, true, 0x20001FF4, 12},
      {"pop {r4, pc}", 0xBD10, 0, 0xC, false, 0x20002000, 8},
      {"stmia r2!, {r0, r1, r3}", 0xC20B, 0, 0xE, true, 0x20001000, 12},
      {"str.w r1, [r2, #0x123]", 0xF8C2, 0x1123, 0x10, true, 0x20001123, 4},
      {"ldrh.w r1, [r2, #-4]", 0xF832, 0x1C04, 0x14, false, 0x20000FFC, 2},
      {"ldr.w r1, [r2], #4", 0xF852, 0x1B04, 0x18, false, 0x20001000, 4},
      {"ldr.w r1, [r2, r3, lsl #2]", 0xF852, 0x1023, 0x1C, false, 0x20001040, 4},
      {"ldr.w r1, [pc, #-16]", 0xF85F, 0x1010, 0x20, false, 0x14, 4},
      {"strd r0, r1, [r2, #8]", 0xE9C2, 0x0102, 0x24, true, 0x20001008, 8},
      {"ldrex r0, [r2, #4]", 0xE852, 0x0F01, 0x28, false, 0x20001004, 4},
      {"ldmdb r2, {r0, r1}", 0xE912, 0x0003, 0x2C, false, 0x20000FF8, 8},
      {"vldr s0, [r2, #8]", 0xED92, 0x0A02, 0x30, false, 0x20001008, 4},
      {"vstr d1, [r2, #-8]", 0xED02, 0x1B02, 0x34, true, 0x20000FF8, 8},
      {"vpush {s16-s17}", 0xED2D, 0x8A02, 0x38, true, 0x20001FF8, 8},
      {"vldmia r2, {s0-s3}", 0xEC92, 0x0A04, 0x3C, false, 0x20001000, 16},
  };
  for (const auto& c : cases) {
    const auto a = decode_access(c.hw1, c.hw2, c.pc, reg);
    // Must stop the test here, because the checks below dereference the optional.
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->write, c.write) << c.text;
    EXPECT_EQ(a->address, c.address) << c.text;
    EXPECT_EQ(a->size, c.size) << c.text;
  }
  // An addition between registers touches no memory, so the result is empty.
  EXPECT_FALSE(decode_access(0x1888, 0, 0x40, reg)) << "adds";
  // Encoded like a byte load with register 15 as destination, which makes it a preload hint that
  // must not count as an access.
  EXPECT_FALSE(decode_access(0xF892, 0xF000, 0x42, reg)) << "pld";
}

}  // namespace
}  // namespace bench::thumb
