// A memory-mapped device model: one class per peripheral, owning its registers.
#pragma once
#include <cstdint>
#include <string>

namespace bench {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const char* name() const = 0;
  // `size` is the access width in bytes (1, 2 or 4); `offset` is from the block's base.
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // Whether reading the register at `offset` now, and every read after it until this
  // model's next scheduled event, returns the same value and changes nothing (no state,
  // no report): the core may then skip a loop that polls it. Asked before the read.
  // Values derived from the passing of time without an event are never stable; when in
  // doubt, a register is not.
  virtual bool stable(std::uint32_t /*offset*/, unsigned /*size*/) const { return false; }
  // Why the register at `offset` will read the same until the firmware writes to this
  // model: no event of the model is due that could move any of its flags ("SPI1 SR:
  // nothing is being sent, so RXNE stays 0"). Empty when it may still change, or when the
  // model cannot tell. A poll of it that the idle-loop proof sees is a wait that never ends.
  virtual std::string unchanging(std::uint32_t /*offset*/) const { return {}; }
  // Whether a pass of a loop that wrote the register at `offset` (or read it with its side
  // effect), and then found this model as it is now, leaves it the same when it repeats
  // the same accesses at the same times: the core may then count such passes as run.
  // Asked at the end of a pass. When in doubt, a model says no.
  virtual bool repeats_unchanged(std::uint32_t /*offset*/) const { return false; }
  // System reset (reset pin, software reset, end of Shutdown). Backup-domain models keep
  // what the backup domain keeps.
  virtual void reset() = 0;
  // True for a register whose read changes the device (pops a FIFO, clears a flag): a
  // debugger does not read it.
  virtual bool read_has_side_effects(std::uint32_t offset) const {
    (void)offset;
    return false;
  }
  // For such a register: the value a word read would return, without its side effect
  // (for a debugger); false when the model cannot tell it.
  virtual bool peek(std::uint32_t offset, std::uint32_t& value) const {
    (void)offset;
    (void)value;
    return false;
  }
};

// Width helpers for models whose registers are 32-bit but allow byte and halfword
// accesses: merges a narrow write into the current register value.
inline std::uint32_t merge_write(std::uint32_t old, std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (size >= 4) return value;
  const unsigned shift = (offset & 3u) * 8u;
  const std::uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
  return (old & ~mask) | ((value << shift) & mask);
}
inline std::uint32_t narrow_read(std::uint32_t reg, std::uint32_t offset, unsigned size) {
  if (size >= 4) return reg;
  const unsigned shift = (offset & 3u) * 8u;
  return (reg >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
}

}  // namespace bench
