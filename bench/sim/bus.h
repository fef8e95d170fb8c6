// The peripheral bus: dispatches a data access by address to the model that covers it.
// A model whose bus clock is off ignores writes and reads zero (and the access is
// reported: a notice, or a guest error for a write where the block asks for it); an
// address no model covers is reported too.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/peripheral.h"
#include "sim/report.h"

namespace bench {

class Bus {
 public:
  using ClockGate = std::function<bool()>;  // true while the block's bus clock runs

  explicit Bus(Reporter& reporter) : reporter_(reporter) {}

  // `strict_gate`: a write while the clock is off is a guest error, not a notice.
  void map(std::uint32_t base, std::uint32_t size, Peripheral& p, ClockGate gate = {}, bool strict_gate = false);
  bool covers(std::uint32_t addr) const { return find(addr) != nullptr; }

  std::uint32_t read(std::uint32_t addr, unsigned size);
  void write(std::uint32_t addr, std::uint32_t value, unsigned size);
  // A debugger's read of the word at `addr`: nothing reported, zero with the bus clock off,
  // false where no model is or where the read would change the device and the model
  // cannot tell the value without the change.
  bool peek(std::uint32_t addr, std::uint32_t& value);
  // The model's stability of the register at `addr` (Peripheral::stable); an access that
  // would be reported (no model, bus clock off) is not stable.
  bool stable(std::uint32_t addr, unsigned size) const;
  // The model's reason why the register at `addr` no longer changes (Peripheral::unchanging);
  // empty where no model is, its bus clock is off, or it may change.
  std::string unchanging(std::uint32_t addr) const;

  struct Mapping {
    std::uint32_t base, size;
    Peripheral* device;
    ClockGate gate;
    bool strict_gate;
  };
  const std::vector<Mapping>& mappings() const { return maps_; }
  // Where `device` is mapped (0 where it is not).
  std::uint32_t base_of(const Peripheral& device) const {
    for (const auto& m : maps_)
      if (m.device == &device) return m.base;
    return 0;
  }

  // Observer called after every write that reached a model (the board uses it to see
  // clock configuration changes as they happen).
  std::function<void(std::uint32_t addr)> on_write;

 private:
  const Mapping* find(std::uint32_t addr) const;
  Reporter& reporter_;
  std::vector<Mapping> maps_;
};

}  // namespace bench
