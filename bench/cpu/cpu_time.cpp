// Time keeping and the run loop: cycles counted per block and turned into board time,
// stops at the scheduler's deadlines, the idle-loop skip, WFI, and what ends a run.
#include "cpu/cpu.h"
#include "sim/hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "cpu/cpu_detail.h"
#include "cpu/memory_map.h"
#include "cpu/thumb.h"
#include "cpu/thumb_access.h"

namespace bench {

namespace mm = memory_map;
using namespace cpu_detail;

Picos Cpu::core_time() const {
  const unsigned __int128 total = static_cast<unsigned __int128>(cycles_) * kSec + frac_;
  return base_t_ + static_cast<Picos>(total / hz_);
}

Picos Cpu::boundary_time() const {
  if (!in_emu_ || in_block_events_ || !hz_) return scheduler_.now();
  if (block_base_ != base_t_) return base_t_;  // the clock changed in this block: time restarted there
  const unsigned __int128 total = static_cast<unsigned __int128>(block_start_cycles_) * kSec + frac_;
  return base_t_ + static_cast<Picos>(total / hz_);
}

void Cpu::sync_time() {
  if (hz_) scheduler_.advance_to(core_time());
}

void Cpu::rebase() {
  if (hz_) {
    const unsigned __int128 total = static_cast<unsigned __int128>(cycles_) * kSec + frac_;
    const Picos t = base_t_ + static_cast<Picos>(total / hz_);
    if (scheduler_.now() <= t) {
      scheduler_.advance_to(t);
      base_t_ = t;
      frac_ = static_cast<std::uint64_t>(total % hz_);
      cycles_ = 0;
      return;
    }
  }
  // Time went on without the core (sleep, a stopped clock): start afresh from now.
  base_t_ = scheduler_.now();
  cycles_ = 0;
  frac_ = 0;
}

void Cpu::update_stop() {
  deadline_ = std::min(target_, scheduler_.next_deadline());
  if (!hz_ || deadline_ <= base_t_) {
    stop_cycles_ = 0;
  } else if (deadline_ == kNever) {
    stop_cycles_ = UINT64_MAX;
  } else {
    // The first cycle count whose time reaches the deadline.
    const unsigned __int128 need = static_cast<unsigned __int128>(deadline_ - base_t_) * hz_;
    const unsigned __int128 c = need > frac_ ? need - frac_ : 0;
    stop_cycles_ = static_cast<std::uint64_t>((c + kSec - 1) / kSec);
  }
  if (stop_flags_ & kCheck) stop_cycles_ = 0;
}

// A device access may have scheduled an earlier event.
void Cpu::after_callback() {
  if (scheduler_.next_deadline() < deadline_) update_stop();
}

void Cpu::charge(unsigned cycles) {
  cycles_ += cycles;
  sync_time();
}

void Cpu::clock_changed() {
  sync_time();  // at the old frequency
  base_t_ = scheduler_.now();
  cycles_ = 0;
  frac_ = 0;
  hz_ = clocks_.hclk_hz();
  systick_.clock_changed();
  if (in_emu_) update_stop();
}

std::uint32_t Cpu::block_info(std::uint32_t addr, std::uint32_t size) {
  if (addr < mm::kFlashSize || mm::in_flash(addr)) {
    const std::uint32_t off = addr & (mm::kFlashSize - 1);
    std::uint32_t& slot = block_cache_[off >> 1];
    if ((slot >> 16) != size || slot == 0) {
      const bool inside = size <= mm::kFlashSize - off;
      const std::uint32_t n = inside ? thumb::count_instructions(flash_ + off, size) : size / 2;
      const bool pure = inside && thumb::block_is_pure(flash_ + off, size);
      slot = size << 16 | (pure ? kPureBlock : 0) | n;
    }
    return slot & 0xFFFF;
  }
  // Code in SRAM may rewrite itself: counted each time, never skipped.
  const std::uint8_t* p = host(addr, size, false);
  return p ? thumb::count_instructions(p, size) : size / 2;
}

// At the head of a loop whose pass is proved to repeat, `cycles_` at the head: count
// every whole pass that ends before the stop as run. The block entries skipped all lie
// before stop_cycles_, so the hook would not have stopped in them; the pass then
// running normally reaches the stop at the same block as without the skip.
void Cpu::skip_passes(std::uint64_t pass) {
  if (stop_cycles_ == UINT64_MAX || stop_cycles_ <= cycles_) return;
  const std::uint64_t skipped = (stop_cycles_ - 1 - cycles_) / pass * pass;
  if (observer_) observer_->skipped(idle_.proved_blocks(), idle_.proved_block_count(), skipped / pass);
  cycles_ += skipped;
  instructions_ += skipped;
  instructions_skipped_ += skipped;
}

// At a block boundary where events are due or an exception was made pending: runs the
// events that touch devices only, as the machine would after a stop, and goes on unless
// what the core executes next changes (an exception to take, an event that reaches the
// chip, the end of the run, the clock stopped). Each event runs at the same board time
// and before the same instruction as with a stop. A fast path like the idle-loop skip,
// off with it; nor while a debugger steps or watches, whose halts then work on stops.
bool Cpu::run_events_in_block(std::uint32_t addr) {
  constexpr unsigned kGoOn = kDeadline | kCheck;
  if (!idle_skip_ || step_hook_ || (stop_flags_ & ~kGoOn) || !hz_) return false;
  sync_time();
  if (scheduler_.now() >= target_) return false;
  in_block_events_ = true;
  events_pc_ = addr;
  bool devices_only = false;
  try {
    devices_only = scheduler_.run_due_devices();
  } catch (...) {
    callback_failed();
  }
  in_block_events_ = false;
  if (!devices_only || (stop_flags_ & ~kGoOn) || !hz_ || exception_to_take()) return false;
  rebase();
  stop_flags_ = 0;
  update_stop();
  arm_mask_poll();
  idle_.events_ran();  // devices moved: a proved loop is compared again
  return stop_cycles_ > cycles_;
}

// An exception return, done from the interrupt hook: the emulator goes on at the
// address returned to (or the tail-chained handler) without a stop, unless the core then
// sleeps (on exit), locks up, or has an exception to take, as the run loop would see.
// Returns false to leave the return to the run loop (a fast path, as above).
//
// A return with SCR.SLEEPONEXIT set is left to the run loop as well: the hook's stop takes
// effect only after Unicorn has run the block returned to, and a core that sleeps on exit
// must not run a single thread instruction.
bool Cpu::return_in_hook() {
  if (!idle_skip_ || step_hook_ || (stop_flags_ & ~kCheck) || scb_.sleeponexit()) return false;
  try {
    exception_return(reg(Reg::Pc) | 1);
    after_callback();
  } catch (...) {
    callback_failed();
    stop_flags_ |= kReturned;
    return true;
  }
  if (lockup_ || sleeping_ || exception_to_take() || (stop_flags_ & ~kCheck)) {
    stop_flags_ |= kReturned;
    uc_emu_stop(uc_);
    return true;
  }
  arm_mask_poll();
  idle_.forget();
  return true;
}

void Cpu::hook_block(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  if (c.block_paid_) {
    // The rest of a block the debugger stopped in: charged and checked at its start.
    c.block_paid_ = false;
    c.block_pc_ = static_cast<std::uint32_t>(addr);
    c.block_size_ = size;
    return;
  }
  if (c.cycles_ >= c.stop_cycles_ && !c.run_events_in_block(static_cast<std::uint32_t>(addr))) {
    c.stop_flags_ |= kDeadline;
    c.stop_block_ = static_cast<std::uint32_t>(addr);
    uc_emu_stop(uc);
    return;
  }
  if (c.poll_masks_) {
    // An exception waits only for PRIMASK, FAULTMASK or BASEPRI: take it once they allow.
    std::uint32_t primask = 0, faultmask = 0, basepri = 0;
    uc_reg_read(uc, UC_ARM_REG_PRIMASK, &primask);
    uc_reg_read(uc, UC_ARM_REG_FAULTMASK, &faultmask);
    uc_reg_read(uc, UC_ARM_REG_BASEPRI, &basepri);
    if (c.poll_group_ < c.nvic_.execution_priority(primask & 1, faultmask & 1, static_cast<std::uint8_t>(basepri))) {
      c.stop_flags_ |= kCheck;
      c.stop_block_ = static_cast<std::uint32_t>(addr);
      uc_emu_stop(uc);
      return;
    }
  }
  c.block_pc_ = static_cast<std::uint32_t>(addr);
  c.block_size_ = size;
  if (c.ex_.phase != ExPhase::Looking && c.exchange_at_block(c.block_pc_)) {
    c.stop_flags_ |= kCheck;  // the trace hook comes or goes before this block runs
    c.stop_block_ = c.block_pc_;
    uc_emu_stop(uc);
    return;
  }
  c.block_start_cycles_ = c.cycles_;
  c.block_base_ = c.base_t_;
  const std::uint32_t info = c.block_info(static_cast<std::uint32_t>(addr), size);
  const unsigned n = info & (kPureBlock - 1);
  if (!(info & kPureBlock)) c.polled_ = 0;  // a loop's reads start after its last side effect
  // An attached debugger vetoes the skip of a loop holding its breakpoints; nothing is
  // skipped while it steps or watches (it sees every instruction then). The proof runs
  // without the skip too, so that the board's progress checks see the same loops either way.
  if ((c.idle_skip_ || c.on_idle_loop) && !c.step_hook_)
    if (const std::uint64_t pass = c.idle_.at_block(c.block_pc_, size, n, info & kPureBlock)) {
      if (c.on_idle_loop) {
        c.sync_time();  // the board's time is the core's, as at a device access
        c.on_idle_loop(c.block_pc_, std::exchange(c.polled_, 0));
        c.after_callback();  // it may have scheduled an event
      }
      if (c.idle_skip_) c.skip_passes(pass);
    }
  c.block_start_cycles_ = c.cycles_;  // after a skip, the block starts where the passes end
  c.count_block(static_cast<std::uint32_t>(addr), size, n);
}

// Fires just before a WFI; Unicorn then executes it by halting with the PC after it.
void Cpu::hook_wfi(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  c.stop_flags_ |= kWfi;
  c.wfi_pc_ = static_cast<std::uint32_t>(addr);
}

bool Cpu::retry_wfi() {
  if (!sleeping_ || wfi_pc_ == 0) return false;
  sleeping_ = false;
  set_reg(Reg::Pc, wfi_pc_);
  return true;
}


// ---------------------------------------------------------------------------------------
// Running

void Cpu::handle_stop(uc_err err) {
  const std::uint32_t pc = reg(Reg::Pc);
  switch (err) {
    case UC_ERR_OK: break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT: {
      const bool write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT;
      const std::uint32_t at = access_pc(bad_address_, write);
      fault(cfsr::kPreciseErr | cfsr::kBfarValid, bad_address_, at,
            std::string("bus fault: ") + (write ? "write to " : "read of ") + hex(bad_address_) +
                (err == UC_ERR_WRITE_PROT ? " (flash is not writable this way)" : " (no memory or device there)"));
      return;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      fault(cfsr::kIbusErr, 0, bad_address_, "bus fault: instruction fetch from " + hex(bad_address_));
      return;
    case UC_ERR_INSN_INVALID: fault(cfsr::kUndefInstr, 0, pc, "usage fault: undefined instruction"); return;
    case UC_ERR_EXCEPTION: fault(cfsr::kInvState, 0, pc, "usage fault: invalid state (not Thumb)"); return;
    case UC_ERR_READ_UNALIGNED:
    case UC_ERR_WRITE_UNALIGNED:
    case UC_ERR_FETCH_UNALIGNED: fault(cfsr::kUnaligned, 0, pc, "usage fault: unaligned access"); return;
    default: fault(0, 0, pc, std::string("processor emulator stopped: ") + uc_strerror(err)); return;
  }
  if (stop_flags_ & kReturned) return;
  if (stop_flags_ & kExcReturn) {
    exception_return(pc | 1);
    return;
  }
  if (stop_flags_ & kIntr) {
    switch (intr_) {
      case kIntrSvc: {
        const Masks m = masks();
        if (nvic_.group_priority(exc::kSvCall) < nvic_.execution_priority(m.primask, m.faultmask, m.basepri)) {
          nvic_.set_pending(exc::kSvCall);
          enter_exception(exc::kSvCall, pc);
        } else {
          fault(0, 0, pc - 2, "SVC with SVCall unable to pre-empt (escalated)");
        }
        return;
      }
      case kIntrBkpt:
        if (debug_attached()) debug_halt({DebugHalt::Reason::Bkpt});
        else breakpoint_without_debugger(pc);
        return;
      case kIntrPrefetchAbort:
        if (in_call_ && (pc & ~1u) == kCallReturn) {
          call_returned_ = true;
          return;
        }
        fault(cfsr::kIbusErr, 0, pc, "bus fault: instruction fetch from " + hex(pc));
        return;
      case kIntrDataAbort: fault(cfsr::kPreciseErr, 0, pc, "bus fault on a data access"); return;
      case kIntrUndef: fault(cfsr::kUndefInstr, 0, pc, "usage fault: undefined instruction"); return;
      case kIntrNoCp: fault(cfsr::kNoCp, 0, pc, "usage fault: coprocessor instruction (FPU disabled?)"); return;
      case kIntrInvState: fault(cfsr::kInvState, 0, pc, "usage fault: invalid state (not Thumb)"); return;
      case kIntrUnaligned: fault(cfsr::kUnaligned, 0, pc, "usage fault: unaligned access"); return;
      default:
        fault(0, 0, pc, "processor exception " + std::to_string(intr_) + " that the bench does not model");
        return;
    }
  }
  if (stop_flags_ & kWfi) {
    if (!wakeup_pending()) sleeping_ = true;
    return;
  }
  if (!(stop_flags_ & (kDeadline | kCheck | kResetReq | kCallback))) {
    // Unicorn halts on a WFI that has no hook (code outside the image's sections).
    std::uint16_t hw = 0;
    const std::uint8_t* p = host(pc - 2, 2, false);
    if (p) std::memcpy(&hw, p, 2);
    if (hw == thumb::kWfi && !wakeup_pending()) {
      sleeping_ = true;
      wfi_pc_ = pc - 2;
    }
  }
}

Cpu::Stop Cpu::run_until(Picos t) {
  if (lockup_) return Stop::Lockup;
  target_ = t;
  for (;;) {
    if (lockup_) return Stop::Lockup;
    if (halted_) return Stop::Debug;
    if (breakpoint_) {
      breakpoint_ = false;
      return Stop::Breakpoint;
    }
    if (call_returned_) return Stop::Breakpoint;
    if (reset_requested_) {
      reset_requested_ = false;
      if (on_reset_request) on_reset_request();
      else reset();
      return Stop::Reset;
    }
    if (sleeping_) return Stop::Wfi;
    rebase();
    if (!hz_) {
      // The core clock is stopped: nothing executes while time passes.
      const Picos d = std::min(t, scheduler_.next_deadline());
      if (d != kNever) scheduler_.advance_to(d);
      return Stop::Deadline;
    }
    // Resuming inside a block the debugger stopped in: a run without the debugger would
    // look at exceptions and deadlines only at the block's end, so do the same.
    if (!block_paid_) {
      const std::uint64_t taken = exceptions_taken_;
      while (const int e = exception_to_take()) {
        if (!enter_exception(e, reg(Reg::Pc))) break;
      }
      if (lockup_) return Stop::Lockup;
      if (step_pending_ && exceptions_taken_ != taken) {
        finish_step();  // the step was the exception entry
        continue;
      }
      sync_time();
      const Picos now = scheduler_.now();
      if (now >= t || now >= scheduler_.next_deadline()) return Stop::Deadline;
    }

    rebase();
    stop_flags_ = 0;
    update_stop();
    arm_mask_poll();
    idle_.forget();  // events ran and exceptions moved state since: watch afresh
    polled_ = 0;
    update_trace_hook();
    if (attached_) ex_.disturbed = true;  // a debugger may have changed registers or memory
    in_emu_ = true;
    ++round_trips_;
    const uc_err err = uc_emu_start(uc_, reg(Reg::Pc) | 1, kNoUntil, 0, 0);
    in_emu_ = false;
    sync_time();
    // A stop requested from the block hook leaves that block unexecuted, but Unicorn
    // 2.0.1 may report the PC of an earlier block of the chain it was running: resume
    // exactly where the hook stopped.
    if (err == UC_ERR_OK && stop_block_ != kNoBlock && !(stop_flags_ & (kExcReturn | kReturned | kIntr | kWfi)))
      set_reg(Reg::Pc, stop_block_);
    stop_block_ = kNoBlock;
    if (callback_error_) {
      std::exception_ptr e = callback_error_;
      callback_error_ = nullptr;
      std::rethrow_exception(e);
    }
    const std::uint64_t before = exceptions_taken_;
    handle_stop(err);
    if (watch_hit_) {
      watch_hit_ = false;
      debug_halt(watch_halt_);
    }
    if (step_pending_ && (step_started_ || exceptions_taken_ != before || lockup_ || sleeping_)) finish_step();
  }
}

}  // namespace bench
