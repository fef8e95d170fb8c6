#include "cpu/idle_loop.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cpu/thumb.h"
#include "cpu/thumb_access.h"
#include "cpu/thumb_regs.h"

namespace bench {

namespace thumb {

namespace {

bool narrow_is_pure(std::uint16_t hw) {
  if ((hw & 0xC000) == 0x0000) return true;                // shifts, add/sub, mov/cmp/add/sub immediate
  if ((hw & 0xF800) == 0x4000) return true;                // data processing, special data, BX/BLX
  if ((hw & 0xF800) == 0x4800) return true;                // LDR literal
  if ((hw & 0xF000) == 0x5000) return ((hw >> 9) & 7) >= 3;  // register offset: loads only
  if ((hw & 0xE000) == 0x6000) return hw & 0x0800;         // LDR/LDRB immediate
  if ((hw & 0xE000) == 0x8000) return hw & 0x0800;         // LDRH immediate, LDR SP-relative
  if ((hw & 0xF000) == 0xA000) return true;                // ADR, ADD SP
  if ((hw & 0xF000) == 0xB000) {
    if ((hw & 0xFF00) == 0xB000) return true;              // ADD/SUB SP
    if ((hw & 0xF500) == 0xB100) return true;              // CBZ/CBNZ
    if ((hw & 0xFF00) == 0xB200) return true;              // extends
    if ((hw & 0xFF00) == 0xBA00) return true;              // byte reversals
    if ((hw & 0xFE00) == 0xBC00) return true;              // POP
    if ((hw & 0xFF00) == 0xBF00) return (hw & 0x000F) != 0 || hw == 0xBF00;  // IT, NOP
    return false;                                          // PUSH, CPS, BKPT, other hints
  }
  if ((hw & 0xF000) == 0xC000) return hw & 0x0800;         // LDM (not STM)
  if ((hw & 0xF000) == 0xD000) return (hw & 0x0E00) != 0x0E00;  // conditional branch (not UDF, SVC)
  if ((hw & 0xF800) == 0xE000) return true;                // B
  return false;
}

bool wide_is_pure(std::uint16_t hw1, std::uint16_t hw2) {
  const bool load = hw1 & 0x0010;
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM/STM, RFE/SRS
    const unsigned mode = (hw1 >> 7) & 3;
    return load && (mode == 1 || mode == 2);
  }
  if ((hw1 & 0xFE40) == 0xE840) {  // LDRD/STRD, exclusives, table branches
    if ((hw1 & 0xFFF0) == 0xE8D0) return (hw2 & 0xFFE0) == 0xF000;  // TBB/TBH
    return load && (hw1 & 0x0120) != 0;                                // LDRD (not LDREX)
  }
  if ((hw1 & 0xFE00) == 0xEA00) return true;  // data processing, shifted register
  if ((hw1 & 0xF800) == 0xF000) {
    if (!(hw2 & 0x8000)) return true;  // data processing, immediate
    const unsigned kind = hw2 & 0xD000;
    if (kind == 0x9000 || kind == 0xD000) return true;  // B, BL
    if (kind != 0x8000) return false;                   // BLX to ARM state
    if ((hw1 & 0x0380) != 0x0380) return true;          // conditional B
    if ((hw1 & 0xFFF0) == 0xF3E0) return true;          // MRS
    if (hw1 == 0xF3AF) return (hw2 & 0x07FF) == 0;      // NOP.W (not the other hints)
    return false;                                       // MSR, barriers, CLREX, SMC, UDF
  }
  if ((hw1 & 0xFE10) == 0xF810) return ((hw1 >> 5) & 3) != 3;  // single loads, PLD/PLI
  if ((hw1 & 0xFF00) == 0xFA00) return true;                   // data processing, register
  if ((hw1 & 0xFF00) == 0xFB00) return true;                   // multiplies, divides
  return false;                                                // stores, coprocessor, FP
}

}  // namespace

bool block_is_pure(const std::uint8_t* code, std::uint32_t bytes) {
  for (std::uint32_t i = 0; i + 1 < bytes;) {
    const auto hw1 = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
    if (!starts_wide(hw1)) {
      if (!narrow_is_pure(hw1)) return false;
      i += 2;
      continue;
    }
    if (i + 3 >= bytes) return false;
    const auto hw2 = static_cast<std::uint16_t>(code[i + 2] | (code[i + 3] << 8));
    if (!wide_is_pure(hw1, hw2)) return false;
    i += 4;
  }
  return true;
}

}  // namespace thumb

void IdleLoop::forget() {
  chain_len_ = 0;
  head_ = kNone;
  have_registers_ = false;
  holds_ = false;
}

void IdleLoop::device_read(std::uint32_t addr, unsigned size, std::uint32_t value, bool stable) {
  reads_stable_ = reads_stable_ && stable;
  const Read r{addr, value, size};
  if (holds_ && (!stable || reads_n_ >= proved_reads_n_ || !(proved_reads_[reads_n_] == r))) {
    forget();  // the loop sees something new: prove it afresh
    return;
  }
  if (reads_n_ < kMaxReads) reads_[reads_n_] = r;
  ++reads_n_;
}

void IdleLoop::events_ran() {
  if (holds_) recheck_ = 2;
  else forget();
}

// The registers a pure pass can change. The masks and CONTROL change only through MSR,
// CPS or an exception (which ends the watch), and only the active stack pointer moves.
void IdleLoop::read_registers(Registers& out) const {
  static constexpr int ids[kRegs] = {
      UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
      UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR,
  };
  void* ptrs[kRegs];
  for (int i = 0; i < kRegs; ++i) ptrs[i] = &out[i];
  uc_reg_read_batch(uc_, const_cast<int*>(ids), ptrs, kRegs);
}

void IdleLoop::start_pass(std::uint32_t addr, std::uint32_t bytes, unsigned instructions) {
  reads_stable_ = true;
  reads_n_ = 0;
  blocks_ = 1;
  pass_[0] = addr;
  lo_ = addr;
  hi_ = addr + bytes;
  pass_instructions_ = instructions;
}

void IdleLoop::watch_from(std::uint32_t addr, std::uint32_t bytes, unsigned instructions) {
  if (addr != backoff_head_) {
    backoff_head_ = addr;
    backoff_ = passes_to_wait_ = 0;
  }
  head_ = addr;
  chain_len_ = 0;
  have_registers_ = passes_to_wait_ == 0;
  if (have_registers_) read_registers(at_head_);
  start_pass(addr, bytes, instructions);
}

std::uint64_t IdleLoop::at_block(std::uint32_t addr, std::uint32_t bytes, unsigned instructions, bool pure) {
  if (!pure) {
    forget();
    return 0;
  }
  if (head_ == kNone) {
    // Looking for a head: a pure block seen again among the last few.
    if (std::find(chain_.begin(), chain_.begin() + chain_len_, addr) != chain_.begin() + chain_len_) {
      watch_from(addr, bytes, instructions);
    } else {
      if (chain_len_ == kMaxBlocks) {
        std::move(chain_.begin() + 1, chain_.end(), chain_.begin());
        --chain_len_;
      }
      chain_[chain_len_++] = addr;
    }
    return 0;
  }
  if (addr != head_) {
    if (++blocks_ > kMaxBlocks) {  // not a short loop
      forget();
      chain_[chain_len_++] = addr;
      return 0;
    }
    if (holds_ && (blocks_ > proved_len_ || proved_[static_cast<std::size_t>(blocks_ - 1)] != addr)) {
      forget();  // another way through the loop
      chain_[chain_len_++] = addr;
      return 0;
    }
    pass_[static_cast<std::size_t>(blocks_ - 1)] = addr;
    lo_ = std::min(lo_, addr);
    hi_ = std::max(hi_, addr + bytes);
    pass_instructions_ += instructions;
    return 0;
  }

  // Back at the head: one pass ended.
  if (holds_) {
    // Same blocks and reads as the proved pass (else the proof ended on the way): the
    // same registers again.
    if (blocks_ != proved_len_ || reads_n_ != proved_reads_n_) {
      forget();
      return 0;
    }
    if (recheck_ > 0) --recheck_;
    const std::uint64_t pass = pass_instructions_;
    start_pass(addr, bytes, instructions);
    return recheck_ == 0 ? pass : 0;
  }
  std::uint64_t proved = 0;
  if (have_registers_) {
    Registers now;
    read_registers(now);
    if (now == at_head_ && reads_stable_ && !(veto && veto(lo_, hi_))) {
      proved = pass_instructions_;
      proved_ = pass_;
      proved_len_ = blocks_;
      backoff_ = 0;
      holds_ = reads_n_ <= kMaxReads;
      proved_reads_ = reads_;
      proved_reads_n_ = reads_n_;
      recheck_ = 0;
    } else {
      backoff_ = std::min(std::max(1u, 2 * backoff_), kMaxBackoff);
      passes_to_wait_ = backoff_;
    }
    at_head_ = now;
  }
  if (passes_to_wait_ > 0) {
    --passes_to_wait_;
    have_registers_ = false;
  } else if (!have_registers_) {
    read_registers(at_head_);
    have_registers_ = true;
  }
  start_pass(addr, bytes, instructions);
  return proved;
}

}  // namespace bench

// ---------------------------------------------------------------------------------------
// Loops that repeat a device exchange

namespace bench {

namespace {

using Registers = ExchangeLoop::Registers;

// How many more passes a counter `x` moving by `step` per pass stays strictly between the
// values around it where the flags of its compare could change (`critical`, 0 included).
std::uint64_t passes_within(std::uint32_t x, std::uint32_t step, std::initializer_list<std::uint32_t> critical) {
  const auto s = static_cast<std::int32_t>(step);
  std::uint64_t room = UINT64_MAX;
  for (const std::uint32_t c : critical) {
    if (c == x) return 0;
    // Distance to c in the direction of travel (2^32 stands for the wrap to 0).
    const std::uint64_t d = s > 0 ? (c > x ? c - x : (std::uint64_t{1} << 32) - x) : (c < x ? x - c : x);
    if (s > 0 && c < x && c != 0) continue;  // behind
    if (s < 0 && c > x) continue;
    room = std::min(room, d);
  }
  const std::uint64_t per = s > 0 ? static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(-static_cast<std::int64_t>(s));
  return room == UINT64_MAX ? UINT64_MAX : (room - 1) / per;
}

// The critical values of the flags of x + imm (ADDS, CMN; a CMP or SUBS of k is imm = -k).
std::uint64_t passes_for_sum(std::uint32_t x, std::uint32_t step, std::uint32_t imm) {
  return passes_within(x, step, {0u - imm, 0x8000'0000u - imm, 0u, 0x8000'0000u});
}

enum class WordState : std::uint8_t { Constant, Varying, Mixed };
struct WordInfo {
  WordState state = WordState::Constant;
  std::uint32_t step = 0;
};

}  // namespace

std::optional<ExchangeLoop::Proof> ExchangeLoop::prove(const Trace& a, const Trace& b, const Trace& c,
                                                       const Registers& next, const Memory& memory,
                                                       std::string& why) {
  const std::size_t n = c.size();
  if (n == 0 || a.size() != n || b.size() != n) {
    why = "the passes run different numbers of instructions";
    return std::nullopt;
  }
  // Registers at position i of each pass (i == n: the next pass's head).
  auto regs = [&](int pass, std::size_t i) -> const Registers& {
    if (i < n) return (pass == 0 ? a : pass == 1 ? b : c)[i].r;
    return pass == 0 ? b[0].r : pass == 1 ? c[0].r : next;
  };
  // Change per pass of each register at each position; bit r of varying[i]: nonzero.
  std::vector<Registers> step(n + 1);
  std::vector<std::uint16_t> varying(n + 1, 0);
  for (std::size_t i = 0; i <= n; ++i) {
    if (i < n && (a[i].pc != c[i].pc || b[i].pc != c[i].pc)) {
      why = "the passes run different instructions";
      return std::nullopt;
    }
    for (int r = 0; r < kRegs; ++r) {
      const std::uint32_t d1 = regs(1, i)[r] - regs(0, i)[r], d2 = regs(2, i)[r] - regs(1, i)[r];
      if (d1 != d2 || (d1 != 0 && r >= 13)) {
        why = "a register changes from pass to pass other than by a constant step";
        return std::nullopt;
      }
      step[i][r] = d1;
      if (d1) varying[i] = static_cast<std::uint16_t>(varying[i] | (1u << r));
    }
  }

  struct Decoded {
    thumb::Operands ops;
    std::optional<thumb::DataAccess> access;
  };
  std::vector<Decoded> insns(n);
  Proof proof;
  proof.lo = UINT32_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t hw1 = 0, hw2 = 0;
    if (!memory.code(c[i].pc, hw1, hw2)) {
      why = "code outside flash";
      return std::nullopt;
    }
    insns[i].ops = thumb::decode_operands(hw1, hw2);
    const Registers& r = c[i].r;
    const std::uint32_t pc = c[i].pc;
    insns[i].access = thumb::decode_access(hw1, hw2, pc, [&](unsigned k) { return k == 15 ? pc + 4 : r[k]; });
    proof.lo = std::min(proof.lo, pc);
    proof.hi = std::max(proof.hi, pc + 4);
  }

  // The words each store leaves, in pass order, and their state at the end of a pass.
  std::unordered_map<std::uint32_t, WordInfo> end;
  auto each_word = [&](std::size_t i, std::uint16_t regs_mask, auto&& f) {
    const thumb::DataAccess& acc = *insns[i].access;
    std::uint32_t addr = acc.address;
    for (unsigned reg = 0; reg < 16; ++reg) {
      if (!(regs_mask & (1u << reg))) continue;
      f(addr, reg);
      addr += 4;
    }
  };
  auto store = [&](std::unordered_map<std::uint32_t, WordInfo>& mem, std::size_t i) -> bool {
    const thumb::Operands& o = insns[i].ops;
    if (!o.stored) return true;
    if (!insns[i].access) return false;
    if (!o.words) {
      const thumb::DataAccess& acc = *insns[i].access;
      for (std::uint32_t w = acc.address & ~3u; w < acc.address + acc.size; w += 4)
        if (auto it = mem.find(w); it != mem.end() && it->second.state != WordState::Constant)
          it->second.state = WordState::Mixed;
      return !(o.stored & varying[i]);
    }
    if (insns[i].access->address & 3) return false;
    each_word(i, o.stored, [&](std::uint32_t addr, unsigned reg) {
      mem[addr] = (varying[i] >> reg) & 1 ? WordInfo{WordState::Varying, step[i][reg]} : WordInfo{};
    });
    return true;
  };
  for (std::size_t i = 0; i < n; ++i)
    if (!store(end, i)) {
      why = "a counter is stored in part";
      return std::nullopt;
    }
  for (const auto& [addr, info] : end)
    if (info.state == WordState::Mixed) {
      why = "a counter in RAM is overwritten in part";
      return std::nullopt;
    }

  // In pass order: what each instruction reads, what its loads find, what it writes.
  std::unordered_map<std::uint32_t, WordInfo> mem = end;  // the words as the last pass left them
  std::unordered_set<std::uint32_t> written, live_in;    // words the pass wrote so far; read before any write
  // A word no pass writes, read by the pass: the proof depends on its value.
  auto note_live_in = [&](std::uint32_t w) {
    if (!written.count(w) && !end.count(w)) live_in.insert(w);
  };
  std::uint64_t passes = UINT64_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    const thumb::Operands& o = insns[i].ops;
    const std::uint16_t in = o.reads & varying[i];
    const std::uint16_t after = varying[i + 1];
    using Shape = thumb::Operands::Shape;
    const std::uint32_t x = c[i].r[o.rn], s = step[i][o.rn];
    bool ok = true;
    switch (o.shape) {
      case Shape::AddImm:
        ok = (in & ~(1u << o.rn)) == 0;
        if (ok && in && o.flags) passes = std::min(passes, passes_for_sum(x, s, o.imm));
        break;
      case Shape::CompareAdd:
      case Shape::CompareSub:
        if (in) passes = std::min(passes, passes_for_sum(x, s, o.shape == Shape::CompareAdd ? o.imm : 0u - o.imm));
        break;
      case Shape::ZeroTest:
        if (in) passes = std::min(passes, passes_within(x, s, {0u}));
        break;
      case Shape::Other: ok = (in & ~o.stored) == 0 && (!(in & o.stored) || o.words); break;
    }
    if (!ok) {
      why = "an instruction other than a copy, add, compare or word transfer reads a counter";
      return std::nullopt;
    }
    // Loads: a word a counter was stored in is loaded whole into a register that moves
    // with it; any other word the pass reads stays.
    std::uint16_t loaded_varying = 0;
    if (o.loaded) {
      if (!insns[i].access) {
        why = "a load whose address is unknown";
        return std::nullopt;
      }
      const thumb::DataAccess& acc = *insns[i].access;
      if (o.words && !(acc.address & 3)) {
        bool bad = false;
        each_word(i, o.loaded, [&](std::uint32_t addr, unsigned reg) {
          note_live_in(addr);
          const auto it = mem.find(addr);
          if (it != mem.end() && it->second.state == WordState::Varying) {
            if (step[i + 1][reg] != it->second.step) bad = true;
            loaded_varying = static_cast<std::uint16_t>(loaded_varying | (1u << reg));
          } else if ((after >> reg) & 1) {
            bad = true;
          }
        });
        if (bad) {
          why = "a register loaded from RAM changes other than with the counter stored there";
          return std::nullopt;
        }
      } else {
        for (std::uint32_t w = acc.address & ~3u; w < acc.address + acc.size; w += 4) {
          if (const auto it = mem.find(w); it != mem.end() && it->second.state == WordState::Varying) {
            why = "a counter in RAM is loaded in part";
            return std::nullopt;
          }
          note_live_in(w);
        }
        if (after & o.loaded) {
          why = "a register loaded from RAM changes from pass to pass";
          return std::nullopt;
        }
      }
    }
    store(mem, i);
    if (o.stored && insns[i].access)
      for (std::uint32_t w = insns[i].access->address & ~3u; w < insns[i].access->address + insns[i].access->size; w += 4)
        written.insert(w);
    // Every register that moves after the instruction moved before it untouched, or is the
    // result of a step-preserving instruction on a counter.
    for (unsigned r = 0; r < 16; ++r) {
      const bool moves = (after >> r) & 1, moved = (varying[i] >> r) & 1, written = (o.writes >> r) & 1;
      bool explained;
      if (!written) explained = moves == moved && step[i + 1][r] == step[i][r];
      else if ((loaded_varying >> r) & 1) explained = moves;
      else if (o.shape == Shape::AddImm && o.rd == r && ((in >> o.rn) & 1)) explained = moves && step[i + 1][r] == s;
      else explained = !moves;
      if (!explained) {
        why = "a register changes from pass to pass in a way the proof does not follow";
        return std::nullopt;
      }
    }
  }

  // The state at the head after the last traced pass: its registers, the counters in RAM
  // and the words the pass reads before writing them.
  proof.head = next;
  proof.step = step[n];
  proof.passes = passes;
  for (const auto& [addr, info] : end) {
    if (info.state != WordState::Varying) continue;
    std::uint32_t v = 0;
    if (!memory.ram_word(addr, v)) {
      why = "a counter outside RAM";
      return std::nullopt;
    }
    proof.words.push_back({addr, v, info.step});
  }
  for (const std::uint32_t addr : live_in) {
    std::uint32_t v = 0;
    if (memory.ram_word(addr, v)) proof.words.push_back({addr, v, 0});  // flash and devices aside
  }
  return proof;
}

}  // namespace bench
