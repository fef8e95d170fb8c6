// Device dispatch: the core's loads and stores to peripherals and to the private
// peripheral bus, and the firmware's PC at each access for reports.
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

// Unicorn callbacks

// Marks a device access in progress, for current_pc().
struct Cpu::AccessScope {
  // The scope lives inside each callback's try block, so unwinding clears the flag before the
  // catch clause runs. The flag is cleared rather than restored, so scopes must not nest.
  Cpu& c;
  AccessScope(Cpu& cpu, std::uint32_t addr, bool write) : c(cpu) {
    c.in_access_ = true;
    c.access_addr_ = addr;
    c.access_write_ = write;
  }
  ~AccessScope() { c.in_access_ = false; }
};

// Call this only from a catch clause, where std::current_exception() has something to return. The
// first error is kept: a later one raised before the emulator has stopped does not replace it.
void Cpu::callback_failed() {
  if (!callback_error_) callback_error_ = std::current_exception();
  stop_flags_ |= kCallback;
  uc_emu_stop(uc_);
}


// The offset is relative to the window that was hit: base 0x40000000 and offset 0x14 give address
// 0x40000014.
std::uint64_t Cpu::bus_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  const Window& w = *static_cast<Window*>(user);
  Cpu& c = *w.cpu;
  try {
    AccessScope scope(c, w.base + static_cast<std::uint32_t>(offset), false);
    c.sync_time();
    const std::uint32_t addr = w.base + static_cast<std::uint32_t>(offset);
    const bool watching = c.idle_.watching(), in_pass = c.ex_.in_pass;
    // Stability is asked before the read, because the read itself may change the device. It is
    // asked only when the idle-loop watcher or an exchange pass will use the answer.
    const bool stable = (watching || in_pass) && c.bus_.stable(addr, size);
    if (watching) c.polled_ = addr;  // for the progress checks
    const std::uint32_t v = c.bus_.read(addr, size);
    if (watching) c.idle_.device_read(addr, size, v, stable);
    if (in_pass) c.exchange_access(addr, size, v, false, stable);
    c.after_callback();
    return v;
  } catch (...) {
    c.callback_failed();
    // The load still needs a value; the stored exception, not this 0, is the result of the failed
    // access.
    return 0;
  }
}

void Cpu::bus_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  const Window& w = *static_cast<Window*>(user);
  Cpu& c = *w.cpu;
  try {
    AccessScope scope(c, w.base + static_cast<std::uint32_t>(offset), true);
    c.sync_time();
    const std::uint32_t addr = w.base + static_cast<std::uint32_t>(offset);
    c.bus_.write(addr, static_cast<std::uint32_t>(value), size);
    if (c.ex_.in_pass) c.exchange_access(addr, size, static_cast<std::uint32_t>(value), true, false);
    else if (c.ex_.phase <= ExPhase::Armed) c.exchange_write(addr, static_cast<std::uint32_t>(value));
    c.after_callback();
  } catch (...) {
    c.callback_failed();
  }
}

// Here the user pointer is the Cpu itself, not a Window, since there is a single base to add.
std::uint64_t Cpu::ppb_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  try {
    AccessScope scope(c, mm::kPpbBase + static_cast<std::uint32_t>(offset), false);
    c.sync_time();
    const bool watching = c.idle_.watching(), in_pass = c.ex_.in_pass;
    const bool stable = (watching || in_pass) && c.ppb_stable(static_cast<std::uint32_t>(offset), size);
    const std::uint32_t v = c.ppb_access(static_cast<std::uint32_t>(offset), 0, size, false);
    if (watching) c.polled_ = mm::kPpbBase + static_cast<std::uint32_t>(offset);  // no model tells of it
    if (watching) c.idle_.device_read(mm::kPpbBase + static_cast<std::uint32_t>(offset), size, v, stable);
    if (in_pass) c.exchange_access(mm::kPpbBase + static_cast<std::uint32_t>(offset), size, v, false, stable);
    c.after_callback();
    return v;
  } catch (...) {
    c.callback_failed();
    return 0;
  }
}

void Cpu::ppb_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  Cpu& c = *static_cast<Cpu*>(user);
  try {
    AccessScope scope(c, mm::kPpbBase + static_cast<std::uint32_t>(offset), true);
    c.sync_time();
    c.ppb_access(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size, true);
    // Unlike bus_write, a write outside a pass is not handed to exchange_write, so it never helps
    // to find a loop.
    if (c.ex_.in_pass)
      c.exchange_access(mm::kPpbBase + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value), true, false);
    c.after_callback();
  } catch (...) {
    c.callback_failed();
  }
}

// The ranges must match those of ppb_access, so that the model answering here is the one that
// serves the read. SysTick takes offsets from its own base: 0x018 becomes 8.
bool Cpu::ppb_stable(std::uint32_t offset, unsigned size) const {
  if (offset >= 0x010 && offset < 0x020) return systick_.stable(offset - 0x010, size);
  if (Nvic::owns(offset)) return nvic_.stable(offset, size);
  if (Scb::owns(offset)) return scb_.stable(offset, size);
  return false;  // not modelled: each read is reported
}

// The debugger's reads and writes also come through here, one byte at a time and without an
// AccessScope. Writes return 0.
std::uint32_t Cpu::ppb_access(std::uint32_t offset, std::uint32_t value, unsigned size, bool write) {
  if (offset >= 0x010 && offset < 0x020) {
    if (write) systick_.write(offset - 0x010, value, size);
    return write ? 0 : systick_.read(offset - 0x010, size);
  }
  if (Nvic::owns(offset)) {
    if (write) nvic_.write(offset, value, size);
    return write ? 0 : nvic_.read(offset, size);
  }
  if (Scb::owns(offset)) {
    if (write) scb_.write(offset, value, size);
    return write ? 0 : scb_.read(offset, size);
  }
  reporter_.unmodelled(std::string(write ? "write of " + hex(value) + " to" : "read of") +
                       " system control space register " + hex(mm::kPpbBase + offset) + " (not modelled; reads as 0)");
  return 0;
}

// Decodes the current block from its start, two or four bytes at a time. In an 8-byte block at
// 0x08000100 holding a narrow, a wide and a narrow instruction, it looks at 0x08000100, 0x08000102
// and 0x08000106.
std::uint32_t Cpu::access_pc(std::uint32_t addr, bool write) const {
  // Registers hold their values from before the accessing instruction; the first load or
  // store of the block that reaches `addr` is taken to be it.
  auto reg_n = [this](unsigned n) { return reg(static_cast<Reg>(n)); };
  // Fallback when no decoded address matches, for instance because an instruction later in the
  // block has changed a base register: the first access in the same direction, or else the block's
  // start.
  std::optional<std::uint32_t> same_direction;
  for (std::uint32_t pc = block_pc_; pc < block_pc_ + block_size_;) {
    std::uint16_t hw[2] = {0, 0};
    const std::uint8_t* p = host(pc, 4, false);
    // Four bytes are requested even for a narrow instruction, so the walk ends early where fewer
    // can be had, and the fallback answers.
    if (!p) break;
    std::memcpy(hw, p, 4);
    if (const auto a = thumb::decode_access(hw[0], hw[1], pc, reg_n); a && a->write == write) {
      if (a->contains(addr)) return pc;
      if (!same_direction) same_direction = pc;
    }
    pc += thumb::starts_wide(hw[0]) ? 4 : 2;
  }
  return same_direction.value_or(block_pc_);
}

std::uint32_t Cpu::current_pc() const {
  // A device access takes precedence over events run from the block hook, whose PC was saved in
  // events_pc_.
  if (in_access_) return access_pc(access_addr_, access_write_);
  return in_block_events_ ? events_pc_ : pc();
}

}  // namespace bench
