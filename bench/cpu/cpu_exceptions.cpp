// Exceptions: what is taken and when, entry (frame, vector), return, tail-chaining,
// faults and lock-up, and Unicorn's interrupt and invalid-access hooks.
#include "cpu/cpu.h"
#include "sim/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "cpu/cpu_detail.h"
#include "cpu/memory_map.h"
#include "cpu/thumb.h"
#include "cpu/thumb_access.h"

namespace bench {

namespace mm = memory_map;
using namespace cpu_detail;

void Cpu::hook_intr(uc_engine* uc, std::uint32_t intno, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  c.intr_ = intno;
  if (intno == kIntrExceptionExit && c.return_in_hook()) return;
  c.stop_flags_ |= intno == kIntrExceptionExit ? kExcReturn : kIntr;
  uc_emu_stop(uc);
}

bool Cpu::hook_invalid(uc_engine*, uc_mem_type, std::uint64_t addr, int, std::int64_t, void* user) {
  static_cast<Cpu*>(user)->bad_address_ = static_cast<std::uint32_t>(addr);
  return false;
}



// ---------------------------------------------------------------------------------------
// Exceptions

Cpu::Masks Cpu::masks() const {
  return {(reg(Reg::Primask) & 1) != 0, (reg(Reg::Faultmask) & 1) != 0, static_cast<std::uint8_t>(reg(Reg::Basepri))};
}

int Cpu::exception_to_take() const {
  const int e = nvic_.highest_pending();
  if (!e) return 0;
  const Masks m = masks();
  return nvic_.group_priority(e) < nvic_.execution_priority(m.primask, m.faultmask, m.basepri) ? e : 0;
}

bool Cpu::wakeup_pending() const {
  const int e = nvic_.highest_pending();
  if (!e) return false;
  const Masks m = masks();
  return nvic_.group_priority(e) < nvic_.execution_priority(false, m.faultmask, m.basepri);
}

void Cpu::set_irq_level(int irq, bool level) { nvic_.set_irq_level(irq, level); }

void Cpu::request_check() {
  if (!in_emu_) return;
  stop_flags_ |= kCheck;
  stop_cycles_ = 0;  // stop at the next block boundary and look again
}

// An exception waits only for the masks (not for a running handler of higher priority):
// poll them at each block until they let it in.
void Cpu::arm_mask_poll() {
  poll_masks_ = false;
  const int e = nvic_.highest_pending();
  if (!e) return;
  poll_active_priority_ = nvic_.active_priority();
  poll_group_ = nvic_.group_priority(e);
  poll_masks_ = poll_group_ < poll_active_priority_;
}

std::uint32_t Cpu::read_vector(int e, bool& ok) const {
  std::uint32_t v = 0;
  const std::uint8_t* p = host(scb_.vtor() + 4u * static_cast<std::uint32_t>(e), 4, false);
  ok = p != nullptr;
  if (p) std::memcpy(&v, p, 4);
  return v;
}

bool Cpu::enter_exception(int e, std::uint32_t return_address) {
  std::uint32_t r[5];
  for (int i = 0; i < 4; ++i) r[i] = reg(static_cast<Reg>(i));
  r[4] = reg(Reg::R12);
  const std::uint32_t lr = reg(Reg::Lr), xpsr = reg(Reg::Xpsr), control = reg(Reg::Control);
  const std::uint32_t msp = reg(Reg::Msp), psp = reg(Reg::Psp);
  const bool handler = nvic_.current() != 0;
  const bool fpca = control & 4;
  const bool use_psp = !handler && (control & 2);
  const std::uint32_t sp = use_psp ? psp : msp;
  const std::uint32_t frame_size = fpca ? 0x68 : 0x20;
  const bool align8 = fpca || scb_.stack_align8();
  const bool padded = align8 && (sp & 4);
  const std::uint32_t frame = (sp - frame_size) & (align8 ? ~7u : ~3u);

  std::uint32_t words[26] = {r[0], r[1], r[2], r[3], r[4], lr, return_address & ~1u, (xpsr & ~0x200u) | (padded ? 0x200u : 0)};
  if (fpca) {
    for (int i = 0; i < 16; ++i) uc_reg_read(uc_, UC_ARM_REG_S0 + i, &words[8 + i]);
    uc_reg_read(uc_, UC_ARM_REG_FPSCR, &words[24]);
    words[25] = 0;
    if (!scb_.fpu_enabled() && !fpu_warning_given_) {
      fpu_warning_given_ = true;
      reporter_.guest_error("core.fpu-disabled", "floating-point instructions ran while CPACR keeps the FPU disabled "
                            "(the chip would fault; the bench lets them run)");
    }
  }
  std::uint8_t* dst = host(frame, frame_size, true);
  if (!dst) {
    scb_.record_fault(cfsr::kStkErr, hfsr::kForced);
    lock_up("exception entry (" + exception_name(e) + ") cannot stack its frame at " + hex(frame) +
            ": the stack pointer " + hex(sp) + " is outside SRAM");
    return false;
  }
  std::memcpy(dst, words, frame_size);

  bool ok;
  const std::uint32_t vector = read_vector(e, ok);
  if (!ok) {
    scb_.record_fault(0, hfsr::kVectTbl);
    lock_up("vector of " + exception_name(e) + " unreadable (VTOR " + hex(scb_.vtor()) + ")");
    return false;
  }
  set_reg(Reg::Xpsr, (xpsr & 0xF80F'0000u) | 0x0100'0000u | static_cast<std::uint32_t>(e));
  set_reg(Reg::Control, control & 1);  // handler mode: main stack, no FP context yet
  set_reg(Reg::Msp, use_psp ? msp : frame);
  set_reg(Reg::Psp, use_psp ? frame : psp);
  set_reg(Reg::Lr, 0xFFFF'FFE0u | (fpca ? 0 : 0x10u) | (handler ? 0x1u : use_psp ? 0xDu : 0x9u));
  set_reg(Reg::Pc, vector);
  nvic_.activate(e);
  nvic_.set_current(e);
  ++exceptions_taken_;
  if (observer_) observer_->exception_entered(e);
  charge(kEntryCycles);
  if (on_exception_entry) on_exception_entry(e, vector);
  if (!(vector & 1)) {
    fault(cfsr::kInvState, 0, vector, "vector of " + exception_name(e) + " is " + hex(vector) + ", not a Thumb address");
    return false;
  }
  return true;
}

void Cpu::exception_return(std::uint32_t exc_return) {
  const int returning = nvic_.current();
  const std::uint32_t kind = exc_return & 0xF;
  const bool valid = (exc_return & 0xFFFF'FFE0u) == 0xFFFF'FFE0u && (kind == 0x1 || kind == 0x9 || kind == 0xD);
  if (!valid || returning == 0) {
    fault(cfsr::kInvPc, 0, exc_return, "exception return with invalid EXC_RETURN " + hex(exc_return));
    return;
  }
  nvic_.deactivate(returning);

  // Tail-chaining: a pending exception that pre-empts what we would return to runs now,
  // on the same frame.
  if (const int next = exception_to_take()) {
    bool ok;
    const std::uint32_t vector = read_vector(next, ok);
    if (ok) {
      set_reg(Reg::Xpsr, (reg(Reg::Xpsr) & 0xF80F'0000u) | 0x0100'0000u | static_cast<std::uint32_t>(next));
      set_reg(Reg::Control, reg(Reg::Control) & 1);
      set_reg(Reg::Lr, exc_return);
      set_reg(Reg::Pc, vector);
      nvic_.activate(next);
      nvic_.set_current(next);
      ++exceptions_taken_;
      if (observer_) {
        observer_->exception_returned();
        observer_->exception_entered(next);
      }
      charge(kTailChainCycles);
      if (on_exception_entry) on_exception_entry(next, vector);
      return;
    }
  }

  const bool to_thread = kind != 0x1;
  if (to_thread && nvic_.active_count() != 0 && !scb_.nonbase_thread_enable()) {
    nvic_.activate(returning);
    fault(cfsr::kInvPc, 0, exc_return, "return to thread mode from " + exception_name(returning) +
                                           " while other exceptions are still active");
    return;
  }
  const bool use_psp = kind == 0xD;
  const bool extended = !(exc_return & 0x10);
  const std::uint32_t msp = reg(Reg::Msp), psp = reg(Reg::Psp);
  const std::uint32_t sp = use_psp ? psp : msp;
  const std::uint32_t frame_size = extended ? 0x68 : 0x20;
  const std::uint8_t* src = host(sp, frame_size, false);
  if (!src) {
    lock_up("exception return cannot unstack its frame at " + hex(sp) + " (outside SRAM)");
    return;
  }
  std::uint32_t words[26];
  std::memcpy(words, src, frame_size);
  const std::uint32_t xpsr = words[7];
  const std::uint32_t new_sp = sp + frame_size + ((xpsr & 0x200) ? 4 : 0);
  const int resumed = static_cast<int>(xpsr & 0x1FF);

  set_reg(Reg::Xpsr, xpsr & ~0x200u);
  set_reg(Reg::Control, (reg(Reg::Control) & 1) | (use_psp ? 2u : 0) | (extended ? 4u : 0));
  set_reg(Reg::Msp, use_psp ? msp : new_sp);
  set_reg(Reg::Psp, use_psp ? new_sp : psp);
  for (int i = 0; i < 4; ++i) set_reg(static_cast<Reg>(i), words[i]);
  set_reg(Reg::R12, words[4]);
  set_reg(Reg::Lr, words[5]);
  set_reg(Reg::Pc, words[6]);
  if (extended) {
    for (int i = 0; i < 16; ++i) uc_reg_write(uc_, UC_ARM_REG_S0 + i, &words[8 + i]);
    uc_reg_write(uc_, UC_ARM_REG_FPSCR, &words[24]);
  }
  nvic_.set_current(resumed);
  if (observer_) observer_->exception_returned();
  charge(kReturnCycles);
  if ((resumed == 0) != to_thread) {
    fault(cfsr::kInvPc, 0, words[6], "EXC_RETURN " + hex(exc_return) + " does not match the stacked IPSR (" +
                                         exception_name(resumed) + ")");
    return;
  }
  if (to_thread && on_thread_resumed) on_thread_resumed();
  if (to_thread && scb_.sleeponexit()) {
    sleeping_ = true;
    wfi_pc_ = 0;
    if (++sleeps_on_exit_ == kSleepsOnExitTold)
      reporter_.notice("core.sleep-on-exit",
                       "the core went back to sleep at " + std::to_string(kSleepsOnExitTold) +
                           " returns to thread mode in a row: SCR.SLEEPONEXIT=1 makes each return from the last "
                           "handler sleep at once, so the thread (the code after its WFI) never runs again");
  } else if (to_thread) {
    sleeps_on_exit_ = 0;
  }
}

// SysTick comes due while its last request is still pending: a whole tick period went by
// without it being taken. When PRIMASK, FAULTMASK or BASEPRI is what holds it (not a
// running handler), the firmware left interrupts masked far beyond a critical section:
// no tick, button or wake-up interrupt runs, and a WFI returns at once without sleeping.
void Cpu::tell_masked_tick() {
  if (masked_tick_told_) return;
  const Masks m = masks();
  const int group = nvic_.group_priority(exc::kSysTick);
  if (group >= nvic_.execution_priority(false, false, 0)) return;  // a handler of higher priority runs
  if (group < nvic_.execution_priority(m.primask, m.faultmask, m.basepri)) return;
  masked_tick_told_ = true;
  std::string mask = m.primask     ? "PRIMASK=1 masks every interrupt of configurable priority"
                     : m.faultmask ? "FAULTMASK=1 masks every interrupt but NMI"
                                   : "BASEPRI=" + hex(m.basepri) + " masks every interrupt of that priority or lower";
  std::string pending;
  for (int e = exc::kSvCall; e < exc::kFirstIrq + exc::kIrqCount; ++e)
    if (nvic_.pending(e) && (e < exc::kFirstIrq || nvic_.enabled(e)))
      pending += (pending.empty() ? "" : ", ") + exception_name(e);
  reporter_.notice("irq.masked", "SysTick came due again while its last request was still pending: " + mask +
                                     ", so no interrupt is taken (pending: " + pending + ")" +
                                     (m.primask ? "; a WFI returns at once and the thread runs on" : ""));
}

void Cpu::lock_up(const std::string& why) {
  lockup_ = true;
  debug_halt({DebugHalt::Reason::Lockup});
  const std::string report = "core locked up: " + why + "\n" + register_dump();
  if (first_fault_.empty()) first_fault_ = report;
  reporter_.guest_error("core.lockup", report);
}

void Cpu::fault(std::uint32_t cfsr_bits, std::uint32_t fault_address, std::uint32_t pc, const std::string& what) {
  const Masks m = masks();
  const int prio = nvic_.execution_priority(m.primask, m.faultmask, m.basepri);
  int target = fault_exception(cfsr_bits);
  std::uint32_t hfsr_bits = 0;
  if (cfsr_bits == 0 || !nvic_.fault_handler_enabled(target) || nvic_.group_priority(target) >= prio) {
    target = exc::kHardFault;
    hfsr_bits = hfsr::kForced;
  }
  scb_.record_fault(cfsr_bits, hfsr_bits, fault_address);
  set_reg(Reg::Pc, pc);
  if (target == exc::kHardFault && prio <= -1) {
    lock_up(what + " at " + hex(pc) + " (" + symbol_for(pc) + ") while in " + exception_name(nvic_.current()));
    return;
  }
  const std::string key = what + "@" + hex(pc);
  if (key == last_fault_) {
    ++repeated_faults_;
  } else {
    last_fault_ = key;
    repeated_faults_ = 0;
    const std::string report =
        what + " at " + hex(pc) + " (" + symbol_for(pc) + "); " + exception_name(target) + " taken\n" + register_dump();
    if (first_fault_.empty()) first_fault_ = report;
    reporter_.guest_error("core.fault", report);
  }
  if (enter_exception(target, pc)) debug_halt({DebugHalt::Reason::Fault});
}

// A BKPT with no debugger to halt the core: in ARMv7-M a breakpoint is a debug event;
// with halting debug off (no debugger, C_DEBUGEN=0) and the DebugMonitor exception not
// enabled (DEMCR.MON_EN=0, its reset value, which this core never sets), the event
// escalates to HardFault with HFSR.DEBUGEVT set, and DFSR.BKPT records it. The stacked
// return address is the BKPT itself: a handler that returns runs into it again. Left-in
// semihosting calls (BKPT 0xAB) stop a board in this way when no probe is attached.
void Cpu::breakpoint_without_debugger(std::uint32_t pc) {
  scb_.record_debug_event(dfsr::kBkpt);
  scb_.record_fault(0, hfsr::kDebugEvt);
  set_reg(Reg::Pc, pc);
  const Masks m = masks();
  if (nvic_.execution_priority(m.primask, m.faultmask, m.basepri) <= -1) {
    lock_up("BKPT at " + hex(pc) + " (" + symbol_for(pc) + ") with no debugger attached while in " +
            exception_name(nvic_.current()));
    return;
  }
  const std::string key = "bkpt@" + hex(pc);
  if (key != last_fault_) {
    last_fault_ = key;
    const std::string report = "BKPT at " + hex(pc) + " (" + symbol_for(pc) +
                               ") with no debugger attached: a debug event the core cannot halt for, escalated to "
                               "HardFault (HFSR.DEBUGEVT); a semihosting call left in the firmware stops a board "
                               "without a probe here\n" + register_dump();
    if (first_fault_.empty()) first_fault_ = report;
    reporter_.guest_error("core.bkpt-without-debugger", report);
  }
  enter_exception(exc::kHardFault, pc);
}

}  // namespace bench
