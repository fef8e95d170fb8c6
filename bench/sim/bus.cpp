/*
 * Routes guest accesses and debugger queries to the device whose address range holds them. Each
 * lookup goes through find(), then the mapping's clock gate, and the device is given an offset
 * from its base. read() and write() report what goes wrong and share the mapping's told_off flag;
 * the query methods neither report nor touch that flag.
 */
#include "sim/bus.h"
#include "sim/hex.h"

#include <cstdio>

namespace bench {

namespace {
// How a report names a clock that is off: with its enable bit where the map gives it.
std::string clock_off_why(const Bus::Mapping& m) {
  return " with its bus clock off" + (m.enable.empty() ? std::string() : " (" + m.enable + "=0)");
}
}  // namespace

void Bus::map(std::uint32_t base, std::uint32_t size, Peripheral& p, ClockGate gate, bool strict_gate,
              std::string enable) {
  maps_.push_back({base, size, &p, std::move(gate), strict_gate, std::move(enable)});
}

// An empty gate counts as a running clock. Though const, this test changes state: it clears
// told_off, so the next access with the clock off is told again.
bool Bus::clocked(const Mapping& m) const {
  if (!m.gate || m.gate()) {
    m.told_off = false;
    return true;
  }
  return false;
}

void Bus::tell_clock_off(const Mapping& m, const std::string& access) {
  if (m.told_off) return;
  m.told_off = true;
  reporter_.notice("bus.clock-off", access + clock_off_why(m) +
                                        ": reads return 0 and writes are ignored; further accesses are not told "
                                        "until the clock runs");
}

const Bus::Mapping* Bus::find(std::uint32_t addr) const {
  // Comparing addr - base with size avoids the sum base + size, which would wrap to 0 for a block
  // ending at the top of the 32-bit space. Where ranges overlap, the mapping added first wins.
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
  if (!clocked(*m)) {
    tell_clock_off(*m, std::string("read of ") + m->device->name() + " at " + hex(addr));
    return 0;
  }
  return m->device->read(addr - m->base, size);
}

bool Bus::peek(std::uint32_t addr, std::uint32_t& value) {
  const Mapping* m = find(addr);
  if (!m) return false;
  value = 0;
  // The gate is asked directly, not through clocked(), so a debugger's look does not re-arm the
  // clock-off notice.
  if (m->gate && !m->gate()) return true;
  if (m->device->read_has_side_effects(addr - m->base)) return m->device->peek(addr - m->base, value);
  // The earlier quiet state is put back afterwards, so a caller that had already silenced the
  // reporter keeps it silenced.
  const bool was_quiet = reporter_.quiet();
  reporter_.set_quiet(true);
  value = m->device->read(addr - m->base, 4);
  reporter_.set_quiet(was_quiet);
  return true;
}

std::string Bus::unchanging(std::uint32_t addr) const {
  const Mapping* m = find(addr);
  if (!m) return {};
  if (m->gate && !m->gate())
    return std::string(m->device->name()) + " at " + hex(addr) + " reads 0" + clock_off_why(*m) +
           ", and only a write that enables the clock changes that";
  return m->device->unchanging(addr - m->base);
}

bool Bus::stable(std::uint32_t addr, unsigned size) const {
  const Mapping* m = find(addr);
  return m && ((m->gate && !m->gate()) || m->device->stable(addr - m->base, size));
}

bool Bus::repeats_unchanged(std::uint32_t addr) const {
  const Mapping* m = find(addr);
  return m && (!m->gate || m->gate()) && m->device->repeats_unchanged(addr - m->base);
}

void Bus::write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  const Mapping* m = find(addr);
  if (!m) {
    reporter_.guest_error("bus.unmapped", "write of " + hex(value) + " to unmapped address " + hex(addr));
    return;
  }
  if (!clocked(*m)) {
    const std::string what = std::string("write of ") + hex(value) + " to " + m->device->name() + " at " + hex(addr);
    if (m->strict_gate)
      reporter_.guest_error("bus.clock-off", what + clock_off_why(*m) + " (ignored)");
    else
      tell_clock_off(*m, what);
    return;
  }
  m->device->write(addr - m->base, value, size);
  // Runs after the device has taken the value, so the observer sees its effect; unmapped and
  // clock-off writes return earlier.
  if (on_write) on_write(addr);
}

}  // namespace bench
