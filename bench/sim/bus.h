// The peripheral bus: dispatches a data access by address to the model that covers it.
// A model whose bus clock is off ignores writes and reads zero (and the access is
// reported: a notice, once until the clock is seen running again, or a guest error for
// each write where the block asks for it); an address no model covers is reported too.
// A register read with the clock off cannot change until a write enables the clock, so a
// loop polling it is a wait that never ends.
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
  // `enable`: the clock's enable bit, as reports name it ("RCC_APB1ENR1.USART2EN").
  void map(std::uint32_t base, std::uint32_t size, Peripheral& p, ClockGate gate = {}, bool strict_gate = false,
           std::string enable = {});
  bool covers(std::uint32_t addr) const { return find(addr) != nullptr; }

  std::uint32_t read(std::uint32_t addr, unsigned size);
  void write(std::uint32_t addr, std::uint32_t value, unsigned size);
  // A debugger's read of the word at `addr`: nothing reported, zero with the bus clock off,
  // false where no model is or where the read would change the device and the model
  // cannot tell the value without the change.
  bool peek(std::uint32_t addr, std::uint32_t& value);
  // The model's stability of the register at `addr` (Peripheral::stable); no model there:
  // not stable; bus clock off: stable (it reads 0 until a write enables the clock).
  bool stable(std::uint32_t addr, unsigned size) const;
  // The model's Peripheral::repeats_unchanged for the register at `addr`; false where no
  // model is or its bus clock is off.
  bool repeats_unchanged(std::uint32_t addr) const;
  // The model's reason why the register at `addr` no longer changes (Peripheral::unchanging),
  // or the bus clock that is off; empty where no model is or it may change.
  std::string unchanging(std::uint32_t addr) const;

  struct Mapping {
    std::uint32_t base, size;
    Peripheral* device;
    ClockGate gate;
    bool strict_gate;
    std::string enable;
    mutable bool told_off = false;  // an access with the clock off told since it last ran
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

  // A chip reset: accesses with a clock off are told afresh.
  void forget_told() {
    for (auto& m : maps_) m.told_off = false;
  }

 private:
  const Mapping* find(std::uint32_t addr) const;
  // Whether the block's clock runs; a running clock re-arms the clock-off notice.
  bool clocked(const Mapping& m) const;
  void tell_clock_off(const Mapping& m, const std::string& access);
  Reporter& reporter_;
  std::vector<Mapping> maps_;
};

}  // namespace bench
