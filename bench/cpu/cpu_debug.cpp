// The core's debug port: halting, stepping, breakpoints and watchpoints on top of
// Unicorn's hooks, and the counts behind line coverage.
//
// Unicorn decides at translation whether an instruction calls a code hook, so a hook over
// one address costs nothing anywhere else: each breakpoint is such a hook, and the hook on
// every instruction is there only while the debugger steps or watches. It stops before an
// instruction at a breakpoint, before the second instruction of a step, and before the
// instruction after a watched access (a watchpoint reports once the access is done, as the
// Cortex-M4's DWT does). Time is still charged per block, and a block the debugger stopped
// in is finished before any exception or deadline is looked at, as a run without a
// debugger would: stepping through code gives the very same board as running it.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/memory_map.h"

namespace bench {

namespace mm = memory_map;

namespace {

bool in_sram(std::uint32_t addr, std::uint32_t len) {
  auto within = [&](std::uint32_t base, std::uint32_t size) {
    return addr - base < size && len <= size - (addr - base);
  };
  return within(mm::kSram1Base, mm::kSram1Size + mm::kSram2Size) || within(mm::kSram2Base, mm::kSram2Size);
}

constexpr std::uint32_t kSysTickCtrl = mm::kPpbBase + 0x010;

bool in_code(std::uint32_t addr) { return mm::in_flash(addr) || addr < mm::kFlashSize || in_sram(addr, 2); }

// The debugger's look while the core runs: the clock read every kLookBlocks blocks (a
// few microseconds of emulation), the connection every kLookEveryNs of wall time.
constexpr unsigned kLookBlocks = 256;
constexpr std::int64_t kLookEveryNs = 5'000'000;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Cpu::count_block(std::uint32_t addr, std::uint32_t size, unsigned n) {
  if (observer_) observer_->block(addr, size, n);
  cycles_ += n;
  instructions_ += n;
}

void Cpu::debug_stop(std::uint32_t addr, const DebugHalt& h) {
  debug_halt(h);
  block_paid_ = true;
  stop_flags_ |= kDebug;
  stop_block_ = addr;
  uc_emu_stop(uc_);
}

// Every instruction, while stepping or watching.
void Cpu::hook_debug(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  const auto addr = static_cast<std::uint32_t>(address);
  if (c.watch_hit_) {
    c.watch_hit_ = false;
    c.debug_stop(addr, c.watch_halt_);
    return;
  }
  const bool first = addr == c.skip_breakpoint_at_ && c.exceptions_taken_ == c.skip_exceptions_;
  c.skip_breakpoint_at_ = kNoBlock;
  if (c.step_pending_) {
    if (c.step_started_) {
      c.debug_stop(addr, {DebugHalt::Reason::Step});
      c.step_pending_ = c.step_started_ = false;
      return;
    }
    c.step_started_ = true;
  } else if (!first && c.breakpoint_in(addr & ~1u, (addr & ~1u) + 1)) {
    c.debug_stop(addr, {DebugHalt::Reason::Breakpoint, WatchKind::Write, addr});
  }
}

// The instruction of a breakpoint (hook_debug does the work while it is installed).
void Cpu::hook_breakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  if (c.step_hook_) return;
  const auto addr = static_cast<std::uint32_t>(address);
  if (addr == c.skip_breakpoint_at_ && c.exceptions_taken_ == c.skip_exceptions_) {
    c.skip_breakpoint_at_ = kNoBlock;
    return;
  }
  c.debug_stop(addr, {DebugHalt::Reason::Breakpoint, WatchKind::Write, addr});
}

void Cpu::hook_watch(uc_engine*, uc_mem_type type, std::uint64_t addr, int, std::int64_t, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  if (c.watch_hit_) return;
  const bool write = type == UC_MEM_WRITE;
  for (const Watch& w : c.watches_) {
    if (addr - w.addr >= w.len) continue;
    if ((w.kind == WatchKind::Write && !write) || (w.kind == WatchKind::Read && write)) continue;
    c.watch_hit_ = true;
    c.watch_halt_ = {DebugHalt::Reason::Watchpoint, w.kind, static_cast<std::uint32_t>(addr)};
    return;
  }
}

// Every block while a debugger is attached, after the block hook charged it. A halt the
// look makes stops the core before the block's instructions, as a breakpoint at its
// first one would: the run goes on from there exactly as it would have.
void Cpu::hook_look(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  if (--c.look_countdown_ != 0) return;
  c.look_countdown_ = kLookBlocks;
  if (!c.look_ || c.halted_ || (c.stop_flags_ & ~kCheck)) return;  // stopping already
  const std::int64_t now = steady_ns();
  if (now < c.next_look_ns_) return;
  c.next_look_ns_ = now + kLookEveryNs;
  try {
    c.look_();
  } catch (...) {
    c.callback_failed();
    return;
  }
  if (c.halted_ && !(c.stop_flags_ & ~kCheck)) c.debug_stop(static_cast<std::uint32_t>(address), c.halt_);
}

void Cpu::set_look(std::function<void()> look) {
  look_ = std::move(look);
  update_look_hook();
}

void Cpu::update_look_hook() {
  const bool want = attached_ && look_;
  if (want == (look_hook_ != 0)) return;
  if (want) {
    // After the block hook (Unicorn calls hooks in the order they were added).
    if (uc_hook_add(uc_, &look_hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::hook_look), this, 1, 0) != UC_ERR_OK)
      throw std::runtime_error("cannot attach the debugger to the processor emulator");
    look_countdown_ = kLookBlocks;
    next_look_ns_ = 0;
  } else {
    uc_hook_del(uc_, look_hook_);
    look_hook_ = 0;
  }
}

void Cpu::debug_halt(DebugHalt h) {
  if (!debug_attached() || halted_) return;
  halted_ = true;
  halt_ = h;
}

void Cpu::finish_step() {
  step_pending_ = step_started_ = false;
  debug_halt({DebugHalt::Reason::Step});
}

// Hooks are compiled into translated code: code translated before a hook came or went
// must be translated again.
void Cpu::forget_all_code() {
  forget_code(mm::kFlashBase, mm::kFlashSize);
  uc_ctl_remove_cache(uc_, mm::kSram1Base, mm::kSram1Base + mm::kSram1Size + mm::kSram2Size);
  uc_ctl_remove_cache(uc_, mm::kSram2Base, mm::kSram2Base + mm::kSram2Size);
}

void Cpu::update_step_hook() {
  const bool want = attached_ && (step_pending_ || !watches_.empty());
  if (want == (step_hook_ != 0)) return;
  if (want) {
    if (uc_hook_add(uc_, &step_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_debug), this, 1, 0) != UC_ERR_OK)
      throw std::runtime_error("cannot attach the debugger to the processor emulator");
  } else {
    uc_hook_del(uc_, step_hook_);
    step_hook_ = 0;
  }
  forget_all_code();
}

void Cpu::debug_attach() {
  attached_ = true;
  update_look_hook();
  idle_.veto = [this](std::uint32_t lo, std::uint32_t hi) { return debug_watches(lo, hi); };
  halted_ = false;
  debug_halt({DebugHalt::Reason::Request});
}

void Cpu::debug_detach() {
  for (const Breakpoint& b : breakpoints_) uc_hook_del(uc_, b.hook);
  breakpoints_.clear();
  for (const Watch& w : watches_) uc_hook_del(uc_, w.hook);
  watches_.clear();
  halted_ = watch_hit_ = step_pending_ = step_started_ = false;
  attached_ = false;
  idle_.veto = nullptr;
  update_step_hook();
  update_look_hook();
  forget_all_code();
}

void Cpu::set_core_reg(CoreReg r, std::uint32_t value) {
  if (r == Reg::Pc && (value | 1) != (reg(Reg::Pc) | 1)) block_paid_ = false;  // a jump elsewhere
  set_reg(r, value);
}

void Cpu::halt() { debug_halt({DebugHalt::Reason::Request}); }

void Cpu::resume(bool step) {
  halted_ = false;
  step_pending_ = step;
  step_started_ = false;
  skip_breakpoint_at_ = reg(Reg::Pc) & ~1u;
  skip_exceptions_ = exceptions_taken_;
  update_step_hook();
}

std::uint64_t Cpu::fp_reg(int d) const {
  std::uint64_t v = 0;
  uc_reg_read(uc_, UC_ARM_REG_D0 + d, &v);
  return v;
}

void Cpu::set_fp_reg(int d, std::uint64_t value) { uc_reg_write(uc_, UC_ARM_REG_D0 + d, &value); }

std::uint32_t Cpu::fpscr() const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, UC_ARM_REG_FPSCR, &v);
  return v;
}

void Cpu::set_fpscr(std::uint32_t value) { uc_reg_write(uc_, UC_ARM_REG_FPSCR, &value); }

// Byte by byte for devices (a debugger's access width is its own business); the read
// stops before a register whose read would change the device rather than disturb it.
std::size_t Cpu::debug_read(std::uint32_t addr, std::uint8_t* out, std::size_t n) {
  if (n == 0) return 0;
  if (const std::uint8_t* p = host(addr, n, false)) {
    std::memcpy(out, p, n);
    return n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (const std::uint8_t* p = host(a, 1, false)) {
      out[i] = *p;
    } else if ((a & ~3u) == kSysTickCtrl) {
      out[i] = static_cast<std::uint8_t>(systick_.peek_csr() >> (8 * (a & 3)));  // a read would clear COUNTFLAG
    } else if (mm::in(a, mm::kPpbBase, mm::kPpbSize)) {
      const bool was_quiet = reporter_.quiet();
      reporter_.set_quiet(true);
      out[i] = static_cast<std::uint8_t>(ppb_access(a - mm::kPpbBase, 0, 1, false));
      reporter_.set_quiet(was_quiet);
    } else {
      const std::uint32_t word = a & ~3u;
      std::uint32_t v = 0;
      if (!bus_.peek(word, v)) return i;
      out[i] = static_cast<std::uint8_t>(v >> (8 * (a & 3)));
    }
  }
  return n;
}

bool Cpu::debug_write(std::uint32_t addr, const std::uint8_t* data, std::size_t n) {
  if (host(addr, n, true) || (mm::in_flash(addr) && n <= mm::kFlashBase + mm::kFlashSize - addr)) {
    write_mem(addr, data, n);
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (mm::in(a, mm::kPpbBase, mm::kPpbSize)) {
      ppb_access(a - mm::kPpbBase, data[i], 1, true);
    } else if (bus_.covers(a)) {
      bus_.write(a, data[i], 1);
    } else {
      return false;
    }
  }
  return true;
}

bool Cpu::set_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  if (!in_code(addr)) return false;
  const auto at = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), addr,
                                   [](const Breakpoint& b, std::uint32_t a) { return b.addr < a; });
  if (at != breakpoints_.end() && at->addr == addr) return true;
  uc_hook h = 0;
  if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_breakpoint), this, addr, addr) != UC_ERR_OK)
    return false;
  breakpoints_.insert(at, {addr, h});
  forget_all_code();
  return true;
}

void Cpu::clear_breakpoint(std::uint32_t addr) {
  addr &= ~1u;
  const auto at = std::find_if(breakpoints_.begin(), breakpoints_.end(), [&](const Breakpoint& b) { return b.addr == addr; });
  if (at == breakpoints_.end()) return;
  uc_hook_del(uc_, at->hook);
  breakpoints_.erase(at);
  forget_all_code();
}

bool Cpu::set_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  if (len == 0 || !in_sram(addr, len)) return false;
  const int type = kind == WatchKind::Write ? UC_HOOK_MEM_WRITE
                   : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                             : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
  uc_hook h = 0;
  if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&Cpu::hook_watch), this, addr, addr + len - 1) != UC_ERR_OK)
    return false;
  watches_.push_back({addr, len, kind, h});
  forget_all_code();  // memory hooks take the slow path from translation on
  update_step_hook();
  return true;
}

void Cpu::clear_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
  const auto it = std::find_if(watches_.begin(), watches_.end(),
                               [&](const Watch& w) { return w.addr == addr && w.len == len && w.kind == kind; });
  if (it == watches_.end()) return;
  uc_hook_del(uc_, it->hook);
  watches_.erase(it);
  forget_all_code();
  update_step_hook();
}

bool Cpu::debug_watches(std::uint32_t begin, std::uint32_t end) const {
  if (step_pending_ || !watches_.empty()) return debug_attached();
  return breakpoint_in(begin, end);
}

bool Cpu::breakpoint_in(std::uint32_t begin, std::uint32_t end) const {
  const auto at = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), begin,
                                   [](const Breakpoint& b, std::uint32_t a) { return b.addr < a; });
  return at != breakpoints_.end() && at->addr < end;
}

void Cpu::hook_observed(uc_engine* uc, std::uint64_t addr, std::uint32_t, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  const auto a = static_cast<std::uint32_t>(addr);
  if (!c.observer_ || !c.observer_->conditional(a)) return;
  std::uint32_t cpsr = 0;
  uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
  c.observer_->condition(a, cpsr >> 28);
}

void Cpu::observe(ExecutionObserver* o) {
  for (uc_hook h : observer_hooks_) uc_hook_del(uc_, h);
  observer_hooks_.clear();
  observer_ = o;
  if (o) {
    // One hook over the code (flash and its boot alias): Unicorn walks every code hook at
    // each hooked instruction, so one wide hook costs less than one per instruction.
    for (const std::uint32_t base : {mm::kFlashBase, mm::kFlashAlias}) {
      uc_hook h;
      if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_observed), this, base,
                      base + mm::kFlashSize - 1) == UC_ERR_OK)
        observer_hooks_.push_back(h);
    }
  }
  forget_code(mm::kFlashBase, mm::kFlashSize);  // translated blocks take the hooks from now on
}

}  // namespace bench
