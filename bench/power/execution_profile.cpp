/*
 * Attributes a run's charge, time and executions to blocks of code, each in the call stack it ran
 * in. block() and skipped() add runs to accumulators and leave them pending; current() and
 * finish() call settle(), which divides the charge and time since the last change over those runs,
 * or books them on a single instruction. A change of current therefore has to be reported after
 * the blocks that ran before it. costs() and total() leave out what is not yet settled, so
 * finish() comes before them.
 */
#include "power/execution_profile.h"

#include <algorithm>
#include <cmath>

#include "cpu/memory_map.h"
#include "cpu/thumb.h"

namespace bench {

namespace mm = memory_map;

namespace {

// Cannot clash with a real result, because in_flash() clears bit 0 of the addresses it returns.
constexpr std::uint32_t kNoCode = 0xFFFF'FFFFu;

// Brings an address to the one form used here for indexes and keys: Thumb bit cleared, boot alias
// moved up, so 0x101 becomes kFlashBase + 0x100.
std::uint32_t in_flash(std::uint32_t addr) {
  addr &= ~1u;
  if (addr < mm::kFlashSize) return addr + mm::kFlashBase;  // the boot alias
  return mm::in_flash(addr) ? addr : kNoCode;
}

// Takes flash addresses only; one below kFlashBase would wrap round to a huge index.
std::size_t halfword(std::uint32_t flash_addr) { return (flash_addr - mm::kFlashBase) >> 1; }

// Whether condition `code` (ARM encoding) holds for the flags N, Z, C, V (bits 3..0).
bool holds(unsigned code, unsigned nzcv) {
  const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
  bool r = true;
  // Bits 3..1 choose the test and bit 0 inverts it: code 1 (NE) takes case 0 and returns !z. Codes
  // 14 and 15 leave through the default, before the inversion.
  switch (code >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true;  // AL
  }
  return (code & 1) ? !r : r;
}

// Exact share `part / whole` of `amount`, handed out so that the shares add up to it.
struct Splitter {
  // Each share is the difference of two running totals, so rounding errors do not add up: 10 over
  // three parts of 1 gives totals 3, 6, 10 and shares 3, 3, 4. The parts must sum to `whole`,
  // which must not be 0.
  CodeCost::Wide amount, whole, done_parts = 0, given = 0;
  CodeCost::Wide take(CodeCost::Wide part) {
    done_parts += part;
    // amount x done / whole without the product: hours of charge times a segment's cycles
    // would not fit.
    const CodeCost::Wide upto = amount / whole * done_parts + amount % whole * done_parts / whole;
    const CodeCost::Wide share = upto - given;
    given = upto;
    return share;
  }
};

// Rounds once to a whole number, so that what follows is integer arithmetic: 2 uA becomes
// 2,000,000.
CodeCost::Wide picoamps(double amps) { return std::llround(amps * 1e12); }

}  // namespace

CodeCost& CodeCost::operator+=(const CodeCost& o) {
  run += o.run;
  sleep += o.sleep;
  transceiver += o.transceiver;
  led += o.led;
  time += o.time;
  instructions += o.instructions;
  return *this;
}

// The exact integer is rounded to a double here, so add charges up before converting them.
double coulombs(CodeCost::Wide charge) { return static_cast<double>(charge) * 1e-24; }

ExecutionProfile::ExecutionProfile(const ElfImage& image)
    : image_(image), reset_entry_(in_flash(image.reset_handler())) {
  // Bytes that no segment covers read 0xFF, as erased flash does.
  code_.assign(mm::kFlashSize, 0xFF);
  for (const auto& s : image.segments())
    if (mm::in_flash(s.address))
      std::copy_n(s.bytes.begin(), std::min<std::size_t>(s.bytes.size(), mm::kFlashBase + mm::kFlashSize - s.address),
                  code_.begin() + (s.address - mm::kFlashBase));
  slot_.assign(mm::kFlashSize / 2, -1);
  is_conditional_.assign(mm::kFlashSize / 2, false);
  auto hw = [&](std::uint32_t a) {
    const std::size_t o = a - mm::kFlashBase;
    return static_cast<std::uint16_t>(code_[o] | code_[o + 1] << 8);
  };
  auto mark = [&](std::uint32_t a, unsigned code) {
    // Codes 14 and 15 are not conditions: a 16-bit 0xDExx is UDF, 0xDFxx is SVC, and 14 in an IT
    // block is AL.
    if (code >= 14) return;
    is_conditional_[halfword(a)] = true;
    conds_[a].code = static_cast<std::uint8_t>(code);
  };
  // Conditional instructions: those of IT blocks and the conditional branches.
  for (const auto& r : image.code_ranges()) {
    if (!mm::in_flash(r.begin) || r.end > mm::kFlashBase + mm::kFlashSize) continue;
    unsigned it_cond = 0, it_mask = 0, it_left = 0, it_index = 0;
    for (std::uint32_t a = r.begin; a + 1 < r.end;) {
      const std::uint16_t h = hw(a);
      const bool wide = thumb::starts_wide(h) && a + 3 < r.end;
      if (it_left) {
        // After the first instruction the lowest condition bit comes from the mask, top bit first.
        // 0xBF0C (ITE EQ) has mask 0xC and covers 4 - 2 = 2 instructions: the first gets 0 (EQ),
        // the second 0 | 1 = 1 (NE).
        mark(a, it_index == 0 ? it_cond : (it_cond & 0xE) | ((it_mask >> (4 - it_index)) & 1));
        ++it_index;
        --it_left;
      } else if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0) {  // IT
        it_cond = (h >> 4) & 0xF;
        it_mask = h & 0xF;
        it_left = 4 - static_cast<unsigned>(__builtin_ctz(it_mask));
        it_index = 0;
      } else if ((h & 0xF000) == 0xD000) {  // B<cond> (16-bit)
        mark(a, (h >> 8) & 0xF);
      } else if (wide && (h & 0xF800) == 0xF000 && (hw(a + 2) & 0xD000) == 0x8000) {  // B<cond>.W
        mark(a, (h >> 6) & 0xF);
      }
      a += wide ? 4 : 2;
    }
  }
  // Context 0 is the root that block() goes back to at a reset; its count stays 1.
  contexts_.push_back({-1, 0, reset_entry_, 1});
}

int ExecutionProfile::record_for(std::uint32_t addr, std::uint32_t size, unsigned n) {
  std::int32_t* link = &slot_[halfword(addr)];
  while (*link >= 0) {
    Record& r = records_[static_cast<std::size_t>(*link)];
    if (r.size == size) return *link;
    link = &r.next_same_start;
  }
  Record r{addr, size, n, addr, false, {}};
  // Decodes instruction by instruction; each step overwrites `last` and ends_with_call, so both
  // end up describing the final instruction.
  for (std::uint32_t a = addr, end = std::min<std::uint32_t>(addr + size, mm::kFlashBase + mm::kFlashSize); a + 1 < end;) {
    r.last = a;
    if (is_conditional_[halfword(a)]) r.conditionals.push_back(a);
    const std::size_t o = a - mm::kFlashBase;
    const auto h = static_cast<std::uint16_t>(code_[o] | code_[o + 1] << 8);
    if (thumb::starts_wide(h) && a + 3 < end) {
      const auto h2 = static_cast<std::uint16_t>(code_[o + 2] | code_[o + 3] << 8);
      // A wide B has bit 14 of the second halfword clear, so it does not count as a call.
      r.ends_with_call = (h & 0xF800) == 0xF000 && (h2 & 0xD000) == 0xD000;  // BL
      a += 4;
    } else {
      // Bit 7 tells BLX from BX (0x4700), which must not open a frame.
      r.ends_with_call = (h & 0xFF87) == 0x4780;  // BLX register
      a += 2;
    }
  }
  const int index = static_cast<int>(records_.size());
  records_.push_back(r);
  *link = index;
  return index;
}

int ExecutionProfile::acc_for(int record) {
  Record& r = records_[static_cast<std::size_t>(record)];
  // A block that repeats in one stack skips the hash lookup. Past this point accs_ may grow, so no
  // reference into it survives a call to this method.
  if (r.last_context == context_) return r.last_acc;
  const std::uint64_t key = static_cast<std::uint64_t>(context_) << 32 | static_cast<std::uint32_t>(record);
  auto [it, added] = acc_index_.try_emplace(key, static_cast<int>(accs_.size()));
  if (added) accs_.push_back({context_, record});
  r.last_context = context_;
  r.last_acc = it->second;
  return it->second;
}

int ExecutionProfile::child(int parent, std::uint32_t site, std::uint32_t entry) {
  // The same entry from the same site in the same stack is one context, however often it is
  // called. Recursion makes a new one at each depth, since the parent differs.
  auto [it, added] = children_.try_emplace({parent, site, entry}, static_cast<int>(contexts_.size()));
  if (added) contexts_.push_back({parent, site, entry, 0});
  ++contexts_[static_cast<std::size_t>(it->second)].calls;
  return it->second;
}

void ExecutionProfile::block(std::uint32_t address, std::uint32_t size, unsigned n) {
  const std::uint32_t addr = in_flash(address);
  if (addr == kNoCode) return;  // code in SRAM: not the image's
  if (addr == reset_entry_) {
    stack_.clear();
    context_ = 0;
    prev_call_ = entering_exception_ = false;
  } else if (entering_exception_) {
    context_ = child(-1, 0, addr);
    entering_exception_ = false;
  } else if (prev_call_ && addr != prev_end_) {
    // A call not taken goes on at prev_end_ and gets no frame. Nor does one into SRAM, whose
    // blocks return early above and leave prev_call_ and prev_end_ alone until the code comes
    // back.
    stack_.push_back({context_, prev_end_, false, false, 0, 0});
    context_ = child(context_, prev_site_, addr);
  } else {
    // A return to a frame of this stack (through tail calls too).
    for (std::size_t i = stack_.size(); i-- > 0 && !stack_[i].exception;) {
      // The innermost match wins, as recursion puts the same return address on the stack several
      // times. The search stops at an exception's frame, so a handler cannot return into the code
      // it interrupted.
      if (stack_[i].return_addr != addr) continue;
      context_ = stack_[i].context;
      stack_.resize(i);
      break;
    }
  }
  const int rec = record_for(addr, size, n);
  const Record& r = records_[static_cast<std::size_t>(rec)];
  prev_call_ = r.ends_with_call;
  prev_end_ = addr + size;
  prev_site_ = r.last;
  for (std::uint32_t c : r.conditionals) conds_[c].passed_this_run = false;
  const int a = acc_for(rec);
  Acc& acc = accs_[static_cast<std::size_t>(a)];
  ++acc.runs;
  // Listed at the first pending run only, so that settle() meets each accumulator once.
  if (acc.pending++ == 0) touched_.push_back(a);
  pending_cycles_ += n;
  last_acc_ = a;
}

bool ExecutionProfile::conditional(std::uint32_t addr) const {
  const std::uint32_t a = in_flash(addr);
  return a != kNoCode && is_conditional_[halfword(a)];
}

void ExecutionProfile::condition(std::uint32_t addr, unsigned nzcv) {
  // Expects an address for which conditional() is true: operator[] would add an entry for another
  // one, and executions() uses each key as an index.
  Cond& c = conds_[in_flash(addr)];
  c.passed_this_run = holds(c.code, nzcv);
  if (c.passed_this_run) ++c.passed;
}

void ExecutionProfile::skipped(const std::uint32_t* blocks, int count, std::uint64_t passes) {
  for (int b = 0; b < count; ++b) {
    const std::uint32_t addr = in_flash(blocks[b]);
    if (addr == kNoCode) continue;
    const int rec = slot_[halfword(addr)];
    if (rec < 0) continue;
    const Record& r = records_[static_cast<std::size_t>(rec)];
    const int a = acc_for(rec);
    Acc& acc = accs_[static_cast<std::size_t>(a)];
    acc.runs += passes;
    if (acc.pending == 0) touched_.push_back(a);
    acc.pending += passes;
    pending_cycles_ += r.n * passes;
    for (std::uint32_t x : r.conditionals) {
      Cond& c = conds_[x];
      // Each skipped pass is taken to go as the last real one: over 1000 passes, an instruction
      // whose condition held gains 1000, the others nothing.
      if (c.passed_this_run) c.passed += passes;
    }
  }
}

void ExecutionProfile::exception_entered(int) {
  // An exception can come between a BL and the callee's first block. The call state is kept in the
  // frame, so that after the return that block is still seen as a call.
  stack_.push_back({context_, 0, true, prev_call_, prev_end_, prev_site_});
  entering_exception_ = true;
  prev_call_ = false;
}

void ExecutionProfile::exception_returned() {
  // Still set if the handler ran no block in flash; the interrupted code's next block would then
  // pass for a handler's entry.
  entering_exception_ = false;
  for (std::size_t i = stack_.size(); i-- > 0;) {
    if (!stack_[i].exception) continue;
    const Frame f = stack_[i];
    // Drops the exception's frame together with any calls the handler left open above it.
    stack_.resize(i);
    context_ = f.context;
    prev_call_ = f.prev_call;
    prev_end_ = f.prev_end;
    prev_site_ = f.prev_site;
    return;
  }
}

ExecutionProfile::Site ExecutionProfile::here() const {
  if (last_acc_ < 0) return {-1, 0};
  const Acc& a = accs_[static_cast<std::size_t>(last_acc_)];
  // The accumulator's context is used, not context_, which an exception may have changed since
  // that block ran.
  return {a.context, records_[static_cast<std::size_t>(a.record)].last};
}

void ExecutionProfile::settle(Picos t) {
  if (!started_) {
    started_ = true;
    last_t_ = t;
    return;
  }
  const CodeCost::Wide dt = t - last_t_;
  // When no time has passed, the pending runs wait for the next segment that has a length.
  if (dt <= 0) return;
  last_t_ = t;
  const CodeCost::Wide chip = picoamps(amps_.chip) * dt;
  const bool running = mode_ == ChipPowerMode::run || mode_ == ChipPowerMode::lockup;
  if (running && pending_cycles_) {
    // In the order the blocks were first seen, whatever order they ran in since.
    std::sort(touched_.begin(), touched_.end());
    // Three runs of 4 instructions and one of 8 make 20 cycles, so a charge of 1000 splits into
    // 600 and 400.
    Splitter q{chip, static_cast<CodeCost::Wide>(pending_cycles_)}, time{dt, static_cast<CodeCost::Wide>(pending_cycles_)};
    for (int i : touched_) {
      Acc& a = accs_[static_cast<std::size_t>(i)];
      const CodeCost::Wide cycles = static_cast<CodeCost::Wide>(a.pending) * records_[static_cast<std::size_t>(a.record)].n;
      a.run += q.take(cycles);
      a.time += time.take(cycles);
      a.pending = 0;
    }
  } else if (chip || mode_ != ChipPowerMode::off) {
    // Asleep (or running with nothing counted yet: an exception's entry, a wake-up): to the
    // instruction that ran last, where the core sleeps or waits.
    CodeCost& c = sites_[here()];
    (running ? c.run : c.sleep) += chip;
    c.time += dt;
  }
  // Runs left over from a segment in which the core did not run are dropped here, not carried into
  // the next one.
  for (int i : touched_) accs_[static_cast<std::size_t>(i)].pending = 0;
  touched_.clear();
  pending_cycles_ = 0;
  // No time is added for the parts, since the core's time already covers the segment.
  if (amps_.transceiver > 0) sites_[radio_cause_].transceiver += picoamps(amps_.transceiver) * dt;
  if (amps_.led > 0) sites_[led_cause_].led += picoamps(amps_.led) * dt;
}

void ExecutionProfile::current(Picos t, const Currents& amps, ChipPowerMode mode, std::uint32_t pc, bool device_access) {
  // Comes first, because the segment ending at `t` was drawn with the old currents, mode and
  // causes.
  settle(t);
  const std::uint32_t at = in_flash(pc);
  const Site cause{context_, at == kNoCode ? 0 : at};
  if (amps.led != amps_.led && amps.led > 0) led_cause_ = device_access ? cause : here();
  if (amps.transceiver != amps_.transceiver && device_access) radio_cause_ = cause;
  amps_ = amps;
  mode_ = mode;
}

void ExecutionProfile::finish(Picos t) { settle(t); }

std::vector<std::uint64_t> ExecutionProfile::executions() const {
  std::vector<std::uint64_t> out(mm::kFlashSize / 2, 0);
  for (const Acc& a : accs_) {
    const Record& r = records_[static_cast<std::size_t>(a.record)];
    for (std::uint32_t x = r.addr; x <= r.last;) {
      out[halfword(x)] += a.runs;
      const std::size_t o = x - mm::kFlashBase;
      x += thumb::starts_wide(static_cast<std::uint16_t>(code_[o] | code_[o + 1] << 8)) ? 4 : 2;
    }
  }
  // Replaces the block's count with the passes: a branch in a block that ran 10 times but taken 3
  // times ends at 3.
  for (const auto& [addr, c] : conds_) out[halfword(addr)] = c.passed;
  return out;
}

std::vector<ExecutionProfile::PlacedCost> ExecutionProfile::costs() const {
  std::map<Site, CodeCost> out = sites_;
  for (const Acc& a : accs_) {
    const Record& r = records_[static_cast<std::size_t>(a.record)];
    std::vector<std::uint32_t> pcs;
    for (std::uint32_t x = r.addr; x <= r.last;) {
      pcs.push_back(x);
      const std::size_t o = x - mm::kFlashBase;
      x += thumb::starts_wide(static_cast<std::uint16_t>(code_[o] | code_[o + 1] << 8)) ? 4 : 2;
    }
    // `last` is never below `addr`, so there is at least one instruction to divide by.
    Splitter q{a.run, static_cast<CodeCost::Wide>(pcs.size())}, time{a.time, static_cast<CodeCost::Wide>(pcs.size())};
    for (std::uint32_t pc : pcs) {
      CodeCost& c = out[{a.context, pc}];
      c.run += q.take(1);
      c.time += time.take(1);
      // Counts runs in which the instruction's condition failed too, unlike executions().
      c.instructions += a.runs;
    }
  }
  std::vector<PlacedCost> v;
  v.reserve(out.size());
  for (const auto& [site, cost] : out)
    if (!(cost == CodeCost{})) v.push_back({site.context, site.pc, cost});
  return v;
}

CodeCost ExecutionProfile::total() const {
  CodeCost t;
  for (const auto& [site, c] : sites_) t += c;
  for (const Acc& a : accs_) {
    t.run += a.run;
    t.time += a.time;
    // Agrees with costs() as long as `n` is the number of instructions decoded from the block.
    t.instructions += a.runs * records_[static_cast<std::size_t>(a.record)].n;
  }
  return t;
}

}  // namespace bench
