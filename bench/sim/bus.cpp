#include "sim/bus.h"
#include "sim/hex.h"

#include <cstdio>

namespace bench {

void Bus::map(std::uint32_t base, std::uint32_t size, Peripheral& p, ClockGate gate, bool strict_gate) {
  maps_.push_back({base, size, &p, std::move(gate), strict_gate});
}

const Bus::Mapping* Bus::find(std::uint32_t addr) const {
  for (const auto& m : maps_)
    if (addr >= m.base && addr - m.base < m.size) return &m;
  return nullptr;
}

std::uint32_t Bus::read(std::uint32_t addr, unsigned size) {
  const Mapping* m = find(addr);
  if (!m) {
    reporter_.guest_error("bus.unmapped", "read of unmapped address " + hex(addr));
    return 0;
  }
  if (m->gate && !m->gate()) {
    reporter_.notice("bus.clock-off", std::string("read of ") + m->device->name() + " at " + hex(addr) + " with its bus clock off");
    return 0;
  }
  return m->device->read(addr - m->base, size);
}

bool Bus::peek(std::uint32_t addr, std::uint32_t& value) {
  const Mapping* m = find(addr);
  if (!m) return false;
  value = 0;
  if (m->gate && !m->gate()) return true;
  if (m->device->read_has_side_effects(addr - m->base)) return m->device->peek(addr - m->base, value);
  const bool was_quiet = reporter_.quiet();
  reporter_.set_quiet(true);
  value = m->device->read(addr - m->base, 4);
  reporter_.set_quiet(was_quiet);
  return true;
}

std::string Bus::unchanging(std::uint32_t addr) const {
  const Mapping* m = find(addr);
  if (!m || (m->gate && !m->gate())) return {};
  return m->device->unchanging(addr - m->base);
}

bool Bus::stable(std::uint32_t addr, unsigned size) const {
  const Mapping* m = find(addr);
  return m && (!m->gate || m->gate()) && m->device->stable(addr - m->base, size);
}

void Bus::write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  const Mapping* m = find(addr);
  if (!m) {
    reporter_.guest_error("bus.unmapped", "write of " + hex(value) + " to unmapped address " + hex(addr));
    return;
  }
  if (m->gate && !m->gate()) {
    const std::string what = std::string("write of ") + hex(value) + " to " + m->device->name() + " at " +
                             hex(addr) + " with its bus clock off (ignored)";
    if (m->strict_gate)
      reporter_.guest_error("bus.clock-off", what);
    else
      reporter_.notice("bus.clock-off", what);
    return;
  }
  m->device->write(addr - m->base, value, size);
  if (on_write) on_write(addr);
}

}  // namespace bench
