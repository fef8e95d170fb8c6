/*
 * Models exception state as bitsets indexed by exception number, where device interrupt n is
 * exception 16 + n. Register writes, interrupt lines and set_pending() feed the pending set;
 * highest_pending() picks the candidate from it, and execution_priority() gives the level the core
 * runs at. The core moves an exception from pending to active with activate() and ends it with
 * deactivate(). Register changes and new pends are announced through on_change, but activate(),
 * deactivate() and clear_pending() stay silent, so their caller must look for newly eligible
 * exceptions itself.
 */
#include "cpu/nvic.h"

#include "sim/peripheral.h"

namespace bench {

namespace {
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400,
                        kIcsr = 0xD04, kAircr = 0xD0C, kShpr = 0xD18, kShcsr = 0xD24, kStir = 0xF00;
// Rounds up to whole 32-bit registers: (82 + 31) / 32 = 3, which ICTR reports as 2.
constexpr int kIrqWords = (exc::kIrqCount + 31) / 32;
// Priority writes are masked with this, so writing 0x3F stores and reads back 0x30.
constexpr std::uint8_t kImplementedBits = 0xF0;

// Selects the SHPR bytes that can be written; the bytes of the other exception numbers in that
// range keep priority 0.
bool implemented_system_priority(int e) {
  return e == exc::kMemManage || e == exc::kBusFault || e == exc::kUsageFault || e == exc::kSvCall ||
         e == exc::kDebugMonitor || e == exc::kPendSv || e == exc::kSysTick;
}
}  // namespace

// The group mask must match PRIGROUP 0, hence 0xFE. Nothing is announced through on_change here.
void Nvic::reset() {
  enabled_irq_.reset();
  pending_.reset();
  active_.reset();
  priority_.fill(0);
  prigroup_ = 0;
  group_mask_ = 0xFE;
  shcsr_enables_ = 0;
  current_ = 0;
  // Every device resets with the core and drives its line low; a model that comes out of
  // reset with its line high must drive it again.
  level_.reset();
}

// The ranges reach past the last of the 82 interrupts; registers and bits beyond it read as zero
// and ignore writes.
bool Nvic::owns(std::uint32_t offset) {
  return offset == 0x004 || (offset >= kIser && offset < kIabr + 0x20) || (offset >= kIpr && offset < kIpr + 0xF0) ||
         offset == kIcsr || (offset >= kAircr && offset < kAircr + 4) || (offset >= kShpr && offset < kShcsr + 4) ||
         (offset >= kStir && offset < kStir + 4);
}

// Only device interrupts and these three faults can be disabled. A disabled one can still be
// pending, but highest_pending() skips it.
bool Nvic::enabled(int e) const {
  if (e >= exc::kFirstIrq) return enabled_irq_[e];
  switch (e) {
    case exc::kMemManage: return shcsr_enables_ & (1u << 16);
    case exc::kBusFault: return shcsr_enables_ & (1u << 17);
    case exc::kUsageFault: return shcsr_enables_ & (1u << 18);
    default: return true;
  }
}

// The fixed negative values rank ahead of every programmable priority, whose smallest value is 0.
int Nvic::priority(int e) const {
  switch (e) {
    case exc::kReset: return -3;
    case exc::kNmi: return -2;
    case exc::kHardFault: return -1;
    default: return priority_[e];
  }
}

// Only a rising edge pends, so holding the line high does not pend repeatedly. The stored level
// lets deactivate() and clear_pending() pend again later. An edge during the handler also pends,
// and the interrupt is then due once more.
void Nvic::set_irq_level(int irq, bool level) {
  if (irq < 0 || irq >= exc::kIrqCount) return;
  const int e = exc::kFirstIrq + irq;
  const bool rising = level && !level_[e];
  level_[e] = level;
  if (rising && !pending_[e]) {
    pending_[e] = true;
    changed();
  }
}

void Nvic::set_pending(int e) {
  if (pending_[e]) return;
  pending_[e] = true;
  changed();
}

void Nvic::clear_pending(int e) {
  pending_[e] = false;
  // The NVIC keeps sampling a line that is still high.
  if (e >= exc::kFirstIrq && level_[e] && !active_[e]) pending_[e] = true;
}

// A line that is still high does not pend again here; that waits for deactivate(), otherwise the
// running handler would always see itself pending.
void Nvic::activate(int e) {
  active_[e] = true;
  pending_[e] = false;
}

void Nvic::deactivate(int e) {
  active_[e] = false;
  if (e >= exc::kFirstIrq && level_[e]) pending_[e] = true;
}

// Compares group priority, then full priority; the strict comparisons leave ties to the lowest
// number. With PRIGROUP 5 the mask is 0xC0, so 0x50 and 0x40 share group 0x40 and 0x40 wins.
// Exception 0 does not exist, so 0 can mean none.
int Nvic::highest_pending() const {
  if (pending_.none()) return 0;
  int best = 0, best_group = 0, best_prio = 0;
  for (int e = 1; e < exc::kCount; ++e) {
    if (!pending_[e] || !enabled(e)) continue;
    const int p = priority(e), g = group_of(p);
    if (!best || g < best_group || (g == best_group && p < best_prio)) best = e, best_group = g, best_prio = p;
  }
  return best;
}

// A smaller number is more urgent, so each mask can only lower the result. Starting from 256,
// BASEPRI 0x20 under PRIGROUP 3 gives 0x20, PRIMASK then gives 0 and FAULTMASK gives -1. An active
// NMI stays at -2.
int Nvic::execution_priority(bool primask, bool faultmask, std::uint8_t basepri) const {
  int prio = exc::kThreadPriority;
  if (active_.any())
    for (int e = 1; e < exc::kCount; ++e)
      if (active_[e] && group_priority(e) < prio) prio = group_priority(e);
  // BASEPRI 0 means no masking, not a mask at priority 0, so it has to be tested before the
  // comparison.
  if ((basepri & kImplementedBits) && group_of(basepri & kImplementedBits) < prio) prio = group_of(basepri & kImplementedBits);
  if (primask && prio > 0) prio = 0;
  if (faultmask && prio > -1) prio = -1;
  return prio;
}

std::uint32_t Nvic::shcsr() const {
  std::uint32_t v = shcsr_enables_;
  const struct {
    int e;
    unsigned bit;
  } act[] = {{exc::kMemManage, 0}, {exc::kBusFault, 1}, {exc::kUsageFault, 3}, {exc::kSvCall, 7},
             {exc::kDebugMonitor, 8}, {exc::kPendSv, 10}, {exc::kSysTick, 11}},
    pend[] = {{exc::kUsageFault, 12}, {exc::kMemManage, 13}, {exc::kBusFault, 14}, {exc::kSvCall, 15}};
  for (auto a : act)
    if (active_[a.e]) v |= 1u << a.bit;
  for (auto p : pend)
    if (pending_[p.e]) v |= 1u << p.bit;
  return v;
}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned size) {
  if (offset >= kIpr && offset < kIpr + 0xF0) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
      // Works byte by byte, so any access size reads the right neighbours: offset 0x405 is IRQ 5.
      const std::uint32_t irq = offset - kIpr + i;
      if (irq < exc::kIrqCount) v |= std::uint32_t{priority_[exc::kFirstIrq + irq]} << (8 * i);
    }
    return v;
  }
  if (offset >= kShpr && offset < kShpr + 12) {
    std::uint32_t v = 0;
    // The first SHPR byte belongs to exception 4, so offset 0xD23 is 11 + 4 = 15, SysTick.
    for (unsigned i = 0; i < size; ++i) v |= std::uint32_t{priority_[offset - kShpr + 4 + i]} << (8 * i);
    return v;
  }
  const std::uint32_t word = offset & ~3u;
  std::uint32_t reg = 0;
  if (word == 0x004) {
    reg = kIrqWords - 1;
  } else if (word >= kIser && word < kIabr + 0x20) {
    // The register banks start at multiples of 0x80, so the low seven bits give the word index in
    // each: 0x284 gives k = 1, whose bit 5 is IRQ 37.
    const std::uint32_t k = (word & 0x7F) / 4;
    const auto& bits = word < kIspr ? enabled_irq_ : word < kIabr ? pending_ : active_;
    for (unsigned b = 0; b < 32; ++b) {
      const std::uint32_t irq = 32 * k + b;
      if (irq < exc::kIrqCount && bits[exc::kFirstIrq + irq]) reg |= 1u << b;
    }
  } else if (word == kIcsr) {
    const int vectpending = highest_pending();
    bool isr_pending = false;
    // Unlike VECTPENDING, this also counts interrupts that are pending but disabled.
    for (int e = exc::kFirstIrq; e < exc::kCount && !isr_pending; ++e) isr_pending = pending_[e];
    const bool rettobase = active_.none() || (active_.count() == 1 && active_[current_]);
    reg = static_cast<std::uint32_t>(current_) | (rettobase ? 1u << 11 : 0) | static_cast<std::uint32_t>(vectpending) << 12 |
          (isr_pending ? 1u << 22 : 0) | (pending_[exc::kSysTick] ? 1u << 26 : 0) |
          (pending_[exc::kPendSv] ? 1u << 28 : 0) | (pending_[exc::kNmi] ? 1u << 31 : 0);
  } else if (word == kAircr) {
    reg = 0xFA05'0000u | prigroup_ << 8;
  } else if (word == kShcsr) {
    reg = shcsr();
  }
  return narrow_read(reg, offset, size);
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= kIpr && offset < kIpr + 0xF0) {
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t irq = offset - kIpr + i;
      if (irq < exc::kIrqCount) priority_[exc::kFirstIrq + irq] = (value >> (8 * i)) & kImplementedBits;
    }
    changed();
    return;
  }
  if (offset >= kShpr && offset < kShpr + 12) {
    for (unsigned i = 0; i < size; ++i) {
      const int e = static_cast<int>(offset - kShpr + 4 + i);
      if (implemented_system_priority(e)) priority_[e] = (value >> (8 * i)) & kImplementedBits;
    }
    changed();
    return;
  }
  const std::uint32_t word = offset & ~3u;
  if (word >= kIser && word < kIabr) {
    const std::uint32_t bits = merge_write(0, offset, value, size);  // write-1 registers
    const std::uint32_t k = (word & 0x7F) / 4;
    for (unsigned b = 0; b < 32; ++b) {
      const std::uint32_t irq = 32 * k + b;
      if (!(bits >> b & 1) || irq >= exc::kIrqCount) continue;
      const int e = exc::kFirstIrq + static_cast<int>(irq);
      if (word < kIcer) enabled_irq_[e] = true;
      else if (word < kIspr) enabled_irq_[e] = false;
      else if (word < kIcpr) pending_[e] = true;
      else clear_pending(e);
    }
    // Announced once after the loop, so the listener sees the whole write applied.
    changed();
  } else if (word == kIcsr) {
    const std::uint32_t v = merge_write(0, offset, value, size);
    // The clear bits are tested after the set bits, so a write with both leaves the exception not
    // pending.
    if (v & 1u << 31) pending_[exc::kNmi] = true;
    if (v & 1u << 28) pending_[exc::kPendSv] = true;
    if (v & 1u << 27) pending_[exc::kPendSv] = false;
    if (v & 1u << 26) pending_[exc::kSysTick] = true;
    if (v & 1u << 25) pending_[exc::kSysTick] = false;
    changed();
  } else if (word == kAircr) {
    // Merging into the read-back value, whose upper half is 0xFA05, makes a write that does not
    // cover the key fail the check below.
    const std::uint32_t v = merge_write(0xFA05'0000u | prigroup_ << 8, offset, value, size);
    if (v >> 16 != 0x05FA) return;  // without the key the write is ignored
    prigroup_ = (v >> 8) & 7;
    // Keeps the bits above the split: PRIGROUP 4 gives 0xE0, so priority 0x30 falls in group 0x20.
    // PRIGROUP 7 gives 0, and programmable priorities no longer pre-empt each other.
    group_mask_ = (0xFF << (prigroup_ + 1)) & 0xFF;
    changed();
    if ((v & 4) && on_reset_request) on_reset_request();
  } else if (word == kShcsr) {
    // Merging into the current value keeps enables outside a narrow write; the active and pending
    // bits are then dropped, so writes cannot alter them.
    shcsr_enables_ = merge_write(shcsr(), offset, value, size) & (7u << 16);
    changed();
  } else if (word == kStir) {
    const std::uint32_t irq = merge_write(0, offset, value, size) & 0x1FF;
    // set_pending() announces the change itself, so no changed() follows.
    if (irq < exc::kIrqCount) set_pending(exc::kFirstIrq + static_cast<int>(irq));
  }
}

}  // namespace bench
