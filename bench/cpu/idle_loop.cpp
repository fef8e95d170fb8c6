#include "cpu/idle_loop.h"

#include <algorithm>

#include "cpu/thumb.h"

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
