// Cortex-M4 core support: the NVIC, the System Control Block and the SysTick timer at
// their architectural addresses, the priority helpers and the WFI instruction.
//
// The device header (stm32l476xx.h) defines IRQn_Type and __NVIC_PRIO_BITS before it
// includes this file.
#ifndef CORE_CM4_H
#define CORE_CM4_H

#include <stddef.h>
#include <stdint.h>

// Typed handle of a register block at a fixed address: `RCC->CR` reaches the register,
// and the handle converts to the block pointer that the low-layer operations take.
// Being an empty constexpr object, it costs no storage and needs no start-up code.
template <typename Block, uintptr_t Address>
struct MmioBlock {
    Block *operator->() const { return reinterpret_cast<Block *>(Address); }
    operator Block *() const { return reinterpret_cast<Block *>(Address); }
};

// Whole-register helpers, written out as plain load/store so that every access to a
// volatile register is visible in the source.
#define READ_REG(REG) ((REG))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_BIT(REG, BIT) ((REG) & (BIT))
#define SET_BIT(REG, BIT) ((REG) = (REG) | (BIT))
#define CLEAR_BIT(REG, BIT) ((REG) = (REG) & ~(BIT))
#define MODIFY_REG(REG, CLEARMASK, SETMASK) ((REG) = ((REG) & ~(CLEARMASK)) | (SETMASK))

// ---------------------------------------------------------------------------------------
// NVIC, 0xE000E100
// ---------------------------------------------------------------------------------------
struct NVIC_Type {
    volatile uint32_t ISER[8];       // 0x000 set-enable, IRQ n at ISER[n/32] bit n%32
    uint32_t RESERVED0[24];
    volatile uint32_t ICER[8];       // 0x080 clear-enable
    uint32_t RESERVED1[24];
    volatile uint32_t ISPR[8];       // 0x100 set-pending
    uint32_t RESERVED2[24];
    volatile uint32_t ICPR[8];       // 0x180 clear-pending
    uint32_t RESERVED3[24];
    volatile uint32_t IABR[8];       // 0x200 active (read only)
    uint32_t RESERVED4[56];
    volatile uint8_t IP[240];        // 0x300 one priority byte per IRQ, implemented bits at the top
    uint32_t RESERVED5[644];
    volatile uint32_t STIR;          // 0xE00 software trigger
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

// ---------------------------------------------------------------------------------------
// System Control Block, 0xE000ED00
// ---------------------------------------------------------------------------------------
struct SCB_Type {
    volatile uint32_t CPUID;         // 0x00
    volatile uint32_t ICSR;          // 0x04 interrupt control and state
    volatile uint32_t VTOR;          // 0x08 vector table offset
    volatile uint32_t AIRCR;         // 0x0C application interrupt and reset control
    volatile uint32_t SCR;           // 0x10 system control (SLEEPDEEP)
    volatile uint32_t CCR;           // 0x14 configuration and control
    volatile uint8_t SHP[12];        // 0x18 priority bytes of system handlers 4..15
    volatile uint32_t SHCSR;         // 0x24 system handler control and state
    volatile uint32_t CFSR;          // 0x28 configurable fault status
    volatile uint32_t HFSR;          // 0x2C hard fault status
    volatile uint32_t DFSR;          // 0x30 debug fault status
    volatile uint32_t MMFAR;         // 0x34 memory-management fault address
    volatile uint32_t BFAR;          // 0x38 bus fault address
    volatile uint32_t AFSR;          // 0x3C auxiliary fault status
    volatile uint32_t PFR[2];        // 0x40 processor features
    volatile uint32_t DFR;           // 0x48 debug features
    volatile uint32_t ADR;           // 0x4C auxiliary features
    volatile uint32_t MMFR[4];       // 0x50 memory model features
    volatile uint32_t ISAR[5];       // 0x60 instruction set attributes
    uint32_t RESERVED0[5];
    volatile uint32_t CPACR;         // 0x88 coprocessor access control
};
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 7u << SCB_AIRCR_PRIGROUP_Pos; // binary point of priorities
inline constexpr uint32_t SCB_SCR_SLEEPONEXIT_Msk = 1u << 1;
inline constexpr uint32_t SCB_SCR_SLEEPDEEP_Msk = 1u << 2;   // 1: WFI enters the device's deep-sleep mode
inline constexpr uint32_t SCB_SCR_SEVONPEND_Msk = 1u << 4;
inline constexpr uint32_t SCB_CPACR_CP10_CP11_Msk = 0xFu << 20; // full access to the FPU (CP10 and CP11)

// ---------------------------------------------------------------------------------------
// SysTick, 0xE000E010: 24-bit down-counter, exception on each wrap when TICKINT is set
// ---------------------------------------------------------------------------------------
struct SysTick_Type {
    volatile uint32_t CTRL;          // 0x00 control and status
    volatile uint32_t LOAD;          // 0x04 reload value, 24 bits
    volatile uint32_t VAL;           // 0x08 current value; any write clears it and COUNTFLAG
    volatile uint32_t CALIB;         // 0x0C calibration (read only)
};

inline constexpr uint32_t SysTick_CTRL_ENABLE_Msk = 1u << 0;     // counter runs
inline constexpr uint32_t SysTick_CTRL_TICKINT_Msk = 1u << 1;    // exception on each wrap
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1u << 2;  // 1: processor clock, 0: HCLK / 8
inline constexpr uint32_t SysTick_CTRL_COUNTFLAG_Msk = 1u << 16; // wrapped since last read; cleared by the read
inline constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFu;

inline constexpr uintptr_t SysTick_BASE = 0xE000E010u;
inline constexpr uintptr_t NVIC_BASE = 0xE000E100u;
inline constexpr uintptr_t SCB_BASE = 0xE000ED00u;

inline constexpr MmioBlock<SysTick_Type, SysTick_BASE> SysTick{};
inline constexpr MmioBlock<NVIC_Type, NVIC_BASE> NVIC{};
inline constexpr MmioBlock<SCB_Type, SCB_BASE> SCB{};

// ---------------------------------------------------------------------------------------
// Instructions
// ---------------------------------------------------------------------------------------

// Wait for interrupt: Sleep, or the deep-sleep mode selected in the power controller
// when SCB_SCR.SLEEPDEEP is set. Also a compiler barrier.
static inline void __WFI(void) { __asm volatile("wfi" ::: "memory"); }

// Data and instruction synchronisation barriers.
static inline void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
static inline void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }

// ---------------------------------------------------------------------------------------
// Interrupt priorities. A priority byte keeps only its top __NVIC_PRIO_BITS bits, so
// priority p is stored as p << (8 - __NVIC_PRIO_BITS); lower is more urgent.
// ---------------------------------------------------------------------------------------

// Priority grouping: the PRIGROUP field of AIRCR, 0 to 7 (0 after reset).
static inline uint32_t NVIC_GetPriorityGrouping(void)
{
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

// Enables a device interrupt (IRQn >= 0); system exceptions are always enabled.
static inline void NVIC_EnableIRQ(IRQn_Type IRQn)
{
    if (static_cast<int32_t>(IRQn) >= 0) {
        const uint32_t n = static_cast<uint32_t>(IRQn);
        NVIC->ISER[n >> 5] = 1u << (n & 31u);
    }
}

// Sets the priority of a device interrupt or of a configurable system exception
// (MemManage -12 .. SysTick -1); priority 0 to 2^__NVIC_PRIO_BITS - 1.
static inline void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority)
{
    const uint8_t value = static_cast<uint8_t>(priority << (8u - __NVIC_PRIO_BITS));
    if (static_cast<int32_t>(IRQn) >= 0) {
        NVIC->IP[static_cast<uint32_t>(IRQn)] = value;
    } else {
        // Exception number = IRQn + 16; SHP[0] holds the byte of exception 4.
        SCB->SHP[(static_cast<uint32_t>(IRQn) & 0xFu) - 4u] = value;
    }
}

// Combines a pre-emption priority and a sub-priority into one priority value for the
// given grouping (0..7): the group keeps 7 - grouping bits of the implemented ones
// (at most __NVIC_PRIO_BITS), the sub-priority takes the rest.
static inline uint32_t NVIC_EncodePriority(uint32_t PriorityGroup, uint32_t PreemptPriority, uint32_t SubPriority)
{
    const uint32_t group = PriorityGroup & 7u;
    const uint32_t preempt_bits = (7u - group) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : 7u - group;
    const uint32_t sub_bits = (group + __NVIC_PRIO_BITS) < 7u ? 0u : group + __NVIC_PRIO_BITS - 7u;
    return ((PreemptPriority & ((1u << preempt_bits) - 1u)) << sub_bits) | (SubPriority & ((1u << sub_bits) - 1u));
}

#endif
