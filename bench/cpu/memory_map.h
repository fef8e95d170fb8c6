// Where the STM32L476's memories and bus windows sit in the processor's address space.
#pragma once
#include <cstdint>

namespace bench::memory_map {

constexpr std::uint32_t kFlashBase = 0x0800'0000;
constexpr std::uint32_t kFlashSize = 1u << 20;  // 1 MB, also seen at 0x0000_0000 (boot from flash)
constexpr std::uint32_t kFlashAlias = 0x0000'0000;
constexpr std::uint32_t kSram1Base = 0x2000'0000;
constexpr std::uint32_t kSram1Size = 96u << 10;
constexpr std::uint32_t kSram2Base = 0x1000'0000;
constexpr std::uint32_t kSram2Size = 32u << 10;
// SRAM2 is also mapped right after SRAM1, so the two form one 128 KB block.
constexpr std::uint32_t kSram2Alias = kSram1Base + kSram1Size;
// System control space: SysTick, NVIC, SCB, FPU control.
constexpr std::uint32_t kPpbBase = 0xE000'E000;
constexpr std::uint32_t kPpbSize = 0x1000;

struct Window {
  std::uint32_t base, size;
};
// Peripheral windows forwarded to the bus: APB1, APB2 and AHB1 (one window: they are
// contiguous, and each region costs Unicorn a rebuild of its address map), AHB2 (GPIO A..H).
constexpr Window kPeripheralWindows[] = {
    {0x4000'0000, 0x3'0000},
    {0x4800'0000, 0x2000},
};

constexpr bool in(std::uint32_t addr, std::uint32_t base, std::uint32_t size) { return addr - base < size; }
constexpr bool in_flash(std::uint32_t addr) { return in(addr, kFlashBase, kFlashSize); }
// Anywhere a stack pointer may point: SRAM1, SRAM2 and its alias, including the end address.
constexpr bool valid_initial_sp(std::uint32_t sp) {
  return (sp > kSram1Base && sp <= kSram2Alias + kSram2Size) || (sp > kSram2Base && sp <= kSram2Base + kSram2Size);
}

}  // namespace bench::memory_map
