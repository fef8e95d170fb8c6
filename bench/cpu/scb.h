// System control registers of the Cortex-M4 that hold configuration and fault status
// (the exception state itself lives in Nvic). Plain registers: the core reads the fields
// it acts on (VTOR, SCR, CCR, CPACR) and records faults here.
//
// Register map (offsets from 0xE000_E000):
//   0x008 ACTLR  auxiliary control, stored only                                  reset 0
//   0xD00 CPUID  0x410F_C241 (Cortex-M4 r0p1), RO
//   0xD08 VTOR   TBLOFF 29:7                                                     reset 0
//   0xD10 SCR    SLEEPONEXIT 1, SLEEPDEEP 2, SEVONPEND 4                         reset 0
//   0xD14 CCR    NONBASETHRDENA 0, USERSETMPEND 1, UNALIGN_TRP 3, DIV_0_TRP 4,
//                BFHFNMIGN 8, STKALIGN 9                                         reset 0x200
//   0xD28 CFSR   MMFSR 7:0, BFSR 15:8, UFSR 31:16, write 1 to clear              reset 0
//   0xD2C HFSR   VECTTBL 1, FORCED 30, DEBUGEVT 31, write 1 to clear             reset 0
//   0xD30 DFSR   write 1 to clear                                                reset 0
//   0xD34 MMFAR  / 0xD38 BFAR  fault addresses                                   reset 0
//   0xD3C AFSR   0
//   0xD88 CPACR  CP10 21:20, CP11 23:22 (0b11 = full access to the FPU)          reset 0
//   0xF34 FPCCR  LSPACT 0 ... ASPEN 31, LSPEN 30 (the core stacks FP state eagerly) reset 0xC000_0000
//   0xF38 FPCAR  ADDRESS 31:3                                                    reset 0
//   0xF3C FPDSCR AHP 26, DN 25, FZ 24, RMode 23:22                               reset 0
//   0xF40 MVFR0  0x1011_0021, 0xF44 MVFR1 0x1100_0011, RO
//
// Stability (reads that a skipped idle loop may make): every register. Reads change
// nothing; the registers move only with writes and recorded faults.
#pragma once
#include <cstdint>

#include "sim/report.h"

namespace bench {

namespace cfsr {
constexpr std::uint32_t kIaccviol = 1u << 0, kDaccviol = 1u << 1, kMmarValid = 1u << 7;
constexpr std::uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kStkErr = 1u << 12, kBfarValid = 1u << 15;
constexpr std::uint32_t kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18, kNoCp = 1u << 19,
                        kUnaligned = 1u << 24, kDivByZero = 1u << 25;
}  // namespace cfsr
namespace hfsr {
constexpr std::uint32_t kVectTbl = 1u << 1, kForced = 1u << 30, kDebugEvt = 1u << 31;
}
namespace dfsr {
constexpr std::uint32_t kBkpt = 1u << 1;
}

class Scb {
 public:
  explicit Scb(Reporter& reporter) : reporter_(reporter) { reset(); }
  void reset();
  static bool owns(std::uint32_t offset);
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, std::uint32_t value, unsigned size);
  bool stable(std::uint32_t /*offset*/, unsigned /*size*/) const { return true; }

  static constexpr std::uint32_t kCpuid = 0x410F'C241;

  std::uint32_t vtor() const { return vtor_; }
  bool sleepdeep() const { return scr_ & 4; }
  bool sleeponexit() const { return scr_ & 2; }
  bool stack_align8() const { return ccr_ & (1u << 9); }
  bool nonbase_thread_enable() const { return ccr_ & 1; }
  bool fpu_enabled() const { return ((cpacr_ >> 20) & 0xF) == 0xF; }
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }

  // The core records a fault.
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t fault_address = 0);
  // The core records a debug event (DFSR is sticky, cleared by writing ones).
  void record_debug_event(std::uint32_t dfsr_bits) { dfsr_ |= dfsr_bits; }

 private:
  Reporter& reporter_;
  std::uint32_t actlr_, vtor_, scr_, ccr_, cfsr_, hfsr_, dfsr_, mmfar_, bfar_, cpacr_, fpccr_, fpcar_, fpdscr_;
};

}  // namespace bench
