// The core's side of the exact skip of loops that repeat a device exchange (the proof is
// ExchangeLoop's, in idle_loop.cpp): finding a head, tracing three passes, checking each
// later pass, and counting whole passes as run.
#include "cpu/cpu.h"

#include <algorithm>
#include <cstring>

#include "cpu/cpu_detail.h"
#include "cpu/memory_map.h"

namespace bench {

namespace mm = memory_map;
using namespace cpu_detail;

namespace {

// A pass of more instructions than this is not a short poll: not traced.
constexpr std::size_t kMaxTraceSteps = 4096;
// A head that failed is tried again only after this many instructions, doubled per failure.
constexpr std::uint64_t kBackoffInstructions = 4096;

constexpr int kTraceRegs[ExchangeLoop::kRegs] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR,
};

void read_registers(uc_engine* uc, ExchangeLoop::Registers& out) {
  void* ptrs[ExchangeLoop::kRegs];
  for (int i = 0; i < ExchangeLoop::kRegs; ++i) ptrs[i] = &out[static_cast<std::size_t>(i)];
  uc_reg_read_batch(uc, const_cast<int*>(kTraceRegs), ptrs, ExchangeLoop::kRegs);
}

}  // namespace

bool Cpu::exchange_enabled() const {
  return idle_skip_ && !observer_ && !step_hook_ && repeat_.at_rest && hz_;
}

Picos Cpu::time_at_cycles(std::uint64_t cycles) const {
  const unsigned __int128 total = static_cast<unsigned __int128>(cycles) * kSec + frac_;
  return base_t_ + static_cast<Picos>(total / hz_);
}

// Every instruction while a pass is traced.
void Cpu::hook_trace(uc_engine* uc, std::uint64_t addr, std::uint32_t, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  if (c.ex_.phase != ExPhase::Tracing || !c.ex_.in_pass) return;
  if (c.ex_.trace.size() >= kMaxTraceSteps) {
    c.ex_.disturbed = true;
    return;
  }
  ExchangeLoop::Step& s = c.ex_.trace.emplace_back();
  s.pc = static_cast<std::uint32_t>(addr);
  read_registers(uc, s.r);
}

void Cpu::update_trace_hook() {
  if (trace_wanted_ == (trace_hook_ != 0)) return;
  if (trace_wanted_) {
    if (uc_hook_add(uc_, &trace_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::hook_trace), this, 1, 0) !=
        UC_ERR_OK) {
      trace_hook_ = 0;
      trace_wanted_ = false;
      exchange_drop(true);
      return;
    }
  } else {
    uc_hook_del(uc_, trace_hook_);
    trace_hook_ = 0;
  }
  // Translated code carries its hooks: translate the flash again (counts stay valid).
  uc_ctl_remove_cache(uc_, mm::kFlashBase, mm::kFlashBase + mm::kFlashSize);
  uc_ctl_remove_cache(uc_, mm::kFlashAlias, mm::kFlashAlias + mm::kFlashSize);
}

// A device write while no loop is held: the same write from the same block as a little
// before makes that block a head to try.
void Cpu::exchange_write(std::uint32_t addr, std::uint32_t value) {
  Exchange& x = ex_;
  const Exchange::Write w{block_pc_, addr, value};
  bool seen = false;
  for (const Exchange::Write& e : x.writes)
    if (e.block == w.block && e.addr == w.addr && e.value == w.value) seen = true;
  x.writes[x.next_write++ % x.writes.size()] = w;
  if (x.phase == ExPhase::Armed) {
    // Waiting for the head to start again; a head not met within a few passes' writes is
    // not a loop's.
    if (++x.armed_writes > 4 * x.writes.size()) exchange_drop(true);
    return;
  }
  if (!seen || !exchange_enabled()) return;
  for (const Exchange::Backoff& b : x.backoff)
    if (b.head == block_pc_ && instructions_ < b.until) return;
  x.phase = ExPhase::Armed;
  x.head = block_pc_;
  x.armed_writes = 0;
}

void Cpu::exchange_access(std::uint32_t addr, unsigned size, std::uint32_t value, bool write, bool stable) {
  Exchange& x = ex_;
  const ExchangeLoop::Access a{addr, value, size, write, instructions_ - x.head_instructions};
  if (x.phase == ExPhase::Holding) {
    const std::size_t i = x.accesses.size();
    if (i >= x.ref.size() || !(x.ref[i] == a)) x.accesses_match = false;
    if (i > x.ref.size()) return;  // the loop was left: nothing more to keep
  }
  if (x.accesses.size() >= kMaxTraceSteps) {
    x.disturbed = true;
    return;
  }
  x.accesses.push_back(a);
  x.access_times.push_back(scheduler_.now());
  if ((write || !stable) && std::find(x.side_effects.begin(), x.side_effects.end(), addr) == x.side_effects.end())
    x.side_effects.push_back(addr);
}

void Cpu::exchange_start_pass() {
  Exchange& x = ex_;
  x.in_pass = true;
  x.disturbed = false;
  x.accesses_match = true;
  x.head_instructions = instructions_;
  x.head_exceptions = exceptions_taken_;
  x.head_pending = scheduler_.pending();
  x.accesses.clear();
  x.access_times.clear();
  x.side_effects.clear();
  x.trace.clear();
  scheduler_.mark();
  if (repeat_.pass_started) repeat_.pass_started();
}

void Cpu::exchange_drop(bool failed) {
  Exchange& x = ex_;
  if (failed && x.phase != ExPhase::Looking) {
    auto it = std::find_if(x.backoff.begin(), x.backoff.end(), [&](const Exchange::Backoff& b) { return b.head == x.head; });
    if (it == x.backoff.end()) {
      if (x.backoff.size() >= 16) x.backoff.erase(x.backoff.begin());
      x.backoff.push_back({x.head, 0, 0});
      it = x.backoff.end() - 1;
    }
    it->fails = std::min(it->fails + 1, 20u);
    it->until = instructions_ + (kBackoffInstructions << it->fails);
  }
  x.phase = ExPhase::Looking;
  x.in_pass = false;
  x.traced = 0;
  x.trace.clear();
  trace_wanted_ = false;
}

// The pass that ends here ran from the head without anything from outside it: no
// exception, no event scheduled before it ran or was cancelled, nothing left pending.
bool Cpu::exchange_pass_ended() {
  const Exchange& x = ex_;
  return x.in_pass && !x.disturbed && exceptions_taken_ == x.head_exceptions && !scheduler_.older_ran_since_mark() &&
         !scheduler_.pending_since_mark() && scheduler_.pending() == x.head_pending;
}

// The registers and the RAM words the pass depends on, as the proof predicts them now.
bool Cpu::exchange_head_as_proved() const {
  const Exchange& x = ex_;
  ExchangeLoop::Registers now;
  read_registers(uc_, now);
  for (int r = 0; r < ExchangeLoop::kRegs; ++r)
    if (now[r] != x.proof.head[r] + static_cast<std::uint32_t>(x.since) * x.proof.step[r]) return false;
  for (const ExchangeLoop::Word& w : x.proof.words) {
    const std::uint8_t* p = host(w.addr, 4, false);
    std::uint32_t v;
    if (!p) return false;
    std::memcpy(&v, p, 4);
    if (v != w.value + static_cast<std::uint32_t>(x.since) * w.step) return false;
  }
  return true;
}

// At the head of a held loop after a pass like the proved one: counts as run every whole
// pass that ends before the next deadline and within the proof's bound.
void Cpu::exchange_skip() {
  Exchange& x = ex_;
  const std::uint64_t pass = x.pass_instructions;
  const std::uint64_t left = x.proof.passes == UINT64_MAX ? UINT64_MAX : x.proof.passes - std::min(x.proof.passes, x.since);
  if (pass == 0 || stop_cycles_ == UINT64_MAX || stop_cycles_ <= cycles_) return;
  const std::uint64_t k = std::min((stop_cycles_ - 1 - cycles_) / pass, left);
  if (k == 0) return;
  if (idle_.veto && idle_.veto(x.proof.lo, x.proof.hi)) return;
  for (const std::uint32_t addr : x.side_effects)
    if (!bus_.repeats_unchanged(addr)) return;
  if (!repeat_.at_rest() || (repeat_.outputs_repeat && !repeat_.outputs_repeat())) return;

  // Each output of the pass just run happens again in the skipped ones, at the same
  // instruction of its pass: its time k passes on, from the access that caused it.
  const std::uint64_t last_head = cycles_ + (k - 1) * pass;
  const auto later = [&](Picos t) {
    std::size_t i = 0;
    while (i + 1 < x.access_times.size() && x.access_times[i + 1] <= t) ++i;
    if (x.access_times.empty() || x.access_times[i] > t) return t;  // before the pass's first access: not its own
    return time_at_cycles(last_head + x.accesses[i].offset) + (t - x.access_times[i]);
  };
  if (repeat_.skipped) repeat_.skipped(k, later);

  for (int r = 0; r < 13; ++r) {
    if (!x.proof.step[r]) continue;
    std::uint32_t v = 0;
    uc_reg_read(uc_, kTraceRegs[r], &v);
    v += static_cast<std::uint32_t>(k) * x.proof.step[r];
    uc_reg_write(uc_, kTraceRegs[r], &v);
  }
  for (const ExchangeLoop::Word& w : x.proof.words) {
    if (!w.step) continue;
    std::uint8_t* p = host(w.addr, 4, true);
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    v += static_cast<std::uint32_t>(k) * w.step;
    std::memcpy(p, &v, 4);
  }
  cycles_ += k * pass;
  instructions_ += k * pass;
  instructions_skipped_ += k * pass;
  x.since += k;
  x.skipped += k;
}

// At each block start while a loop is armed, traced or held. True to stop the emulator
// before this block (the trace hook comes or goes).
bool Cpu::exchange_at_block(std::uint32_t addr) {
  Exchange& x = ex_;
  if (!exchange_enabled()) {
    const bool hooked = trace_hook_ != 0;
    exchange_drop(false);
    return hooked;
  }
  if (addr != x.head) {
    // A pass many times longer than the proved one: the loop was left.
    if (x.phase == ExPhase::Holding && instructions_ - x.head_instructions > 4 * x.pass_instructions + 4096) {
      exchange_drop(false);
    }
    return false;
  }
  switch (x.phase) {
    case ExPhase::Looking: return false;
    case ExPhase::Armed:
      if (!repeat_.at_rest()) {
        exchange_drop(true);
        return false;
      }
      x.phase = ExPhase::Tracing;
      x.traced = 0;
      x.in_pass = false;
      trace_wanted_ = true;
      return true;  // the pass is traced from the next start of this block
    case ExPhase::Tracing: {
      if (!x.in_pass) {
        exchange_start_pass();
        return false;
      }
      const bool clean = exchange_pass_ended();
      const std::uint64_t instructions = instructions_ - x.head_instructions;
      if (!clean || (x.traced > 0 && (instructions != x.pass_instructions || x.accesses != x.ref))) {
        exchange_drop(true);
        return true;
      }
      x.pass_instructions = instructions;
      x.ref = x.accesses;
      x.traces[static_cast<std::size_t>(x.traced++)] = std::move(x.trace);
      if (x.traced < 3) {
        exchange_start_pass();
        return false;
      }
      ExchangeLoop::Registers next;
      read_registers(uc_, next);
      const ExchangeLoop::Memory memory{
          [this](std::uint32_t pc, std::uint16_t& hw1, std::uint16_t& hw2) {
            const std::uint8_t* p = mm::in_flash(pc) || pc < mm::kFlashSize ? host(pc, 4, false) : nullptr;
            if (!p) return false;
            std::memcpy(&hw1, p, 2);
            std::memcpy(&hw2, p + 2, 2);
            return true;
          },
          [this](std::uint32_t a, std::uint32_t& v) {
            if (mm::in_flash(a) || a < mm::kFlashSize) return false;
            const std::uint8_t* p = host(a, 4, false);
            if (!p) return false;
            std::memcpy(&v, p, 4);
            return true;
          }};
      std::string why;
      auto proof = ExchangeLoop::prove(x.traces[0], x.traces[1], x.traces[2], next, memory, why);
      if (!proof) {
        exchange_drop(true);
        return true;
      }
      x.proof = std::move(*proof);
      x.since = 0;
      x.proved_here = true;  // the pass that ended here is the last traced one
      x.phase = ExPhase::Holding;
      trace_wanted_ = false;
      return true;  // the trace hook goes; the head is met again without it
    }
    case ExPhase::Holding: {
      const bool clean = exchange_pass_ended();
      const bool same = x.accesses_match && x.accesses.size() == x.ref.size() &&
                        instructions_ - x.head_instructions == x.pass_instructions;
      // The last traced pass is the proved one; every later pass moves the counters on.
      if (x.in_pass && !x.proved_here) ++x.since;
      x.proved_here = false;
      if (x.proof.passes != UINT64_MAX && x.since >= x.proof.passes) {
        exchange_drop(false);
        return false;
      }
      if (!exchange_head_as_proved()) {
        exchange_drop(!x.in_pass);
        return false;
      }
      if (clean && same) exchange_skip();
      exchange_start_pass();
      return false;
    }
  }
  return false;
}

}  // namespace bench
