// What the parts of the core's implementation share: Unicorn's register numbers and
// interrupt numbers for an M-profile core, and the names of exceptions in reports.
#pragma once
#include <cstdint>
#include <string>

#include <unicorn/unicorn.h>

#include "cpu/nvic.h"

namespace bench::cpu_detail {

// Unicorn's interrupt numbers for an M-profile core.
constexpr std::uint32_t kIntrUndef = 1, kIntrSvc = 2, kIntrPrefetchAbort = 3, kIntrDataAbort = 4, kIntrBkpt = 7,
                        kIntrExceptionExit = 8, kIntrNoCp = 17, kIntrInvState = 18, kIntrUnaligned = 22;
// Never reached: emulation only stops through our hooks.
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;

constexpr int kUcReg[] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
};

inline std::string exception_name(int e) {
  static const char* names[] = {"Thread", "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "7",
                                "8", "9", "10", "SVCall", "DebugMonitor", "13", "PendSV", "SysTick"};
  if (e < exc::kFirstIrq) return names[e];
  return "IRQ" + std::to_string(e - exc::kFirstIrq);
}

// The fault handler that takes a fault with these status bits.
inline int fault_exception(std::uint32_t cfsr_bits) {
  if (cfsr_bits & 0xFFFF'0000u) return exc::kUsageFault;
  if (cfsr_bits & 0xFF00u) return exc::kBusFault;
  return exc::kMemManage;
}

}  // namespace bench::cpu_detail
