// A small fluent front over the Machine for scenario tests, so that a test reads like a
// lab protocol: power on cold, hold the button through a reset, press at 3 s, expect
// Stop 1 for 8 s.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "support/readable.h"
#include "trace/json_report.h"
#include "trace/measure.h"

namespace bench::test {

// A chip-select window as a logic analyser decodes it: the bytes in hex, "20 0A".
inline std::string hex_window(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (unsigned b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

// Path of a firmware image built by this tree ("expe_notxrx" -> build/fw/expe_notxrx.elf).
inline std::string image(const std::string& name) { return std::string(FW_DIR) + "/" + name + ".elf"; }
// Path of an image built for tests only ("expe_txrx_all" -> build/fw-test/expe_txrx_all.elf).
inline std::string test_image(const std::string& name) { return std::string(FW_TEST_DIR) + "/" + name + ".elf"; }

inline double tick_seconds(Machine& m) {
  const std::uint32_t reload = m.cpu().systick().read(0x4, 4);
  return (reload + 1.0) / static_cast<double>(m.sysclk_hz());
}

// The clock monitor (PC10) between two times against half the tick rate of the clock the
// board runs now, to a part in a thousand.
inline ::testing::AssertionResult clock_monitor_at_tick_rate(Machine& m, Picos from, Picos to) {
  if (m.sysclk_hz() == 0)
    return ::testing::AssertionFailure() << "no tick to compare the clock monitor with: the core clock is stopped (the chip in "
                                         << mode_name(m.mode()) << ")";
  const double tick = tick_seconds(m);
  const double expected = 1.0 / (2 * tick);
  const auto hz = frequency_hz(m.log(), "PC10", from, to);
  if (!hz)
    return ::testing::AssertionFailure() << "the clock monitor did not toggle from " << instant(from) << " to "
                                         << instant(to) << " (expected " << expected << " Hz, half the tick rate)";
  if (std::fabs(*hz - expected) > 1e-3 * expected)
    return ::testing::AssertionFailure() << "the clock monitor ran at " << *hz << " Hz from " << instant(from) << " to "
                                         << instant(to) << ", expected " << expected << " Hz (one toggle per "
                                         << tick * 1e3 << " ms tick)";
  return ::testing::AssertionSuccess();
}

class Session {
 public:
  // `image_name` names a deliverable ("expe_txrx") or is the path of an image.
  explicit Session(const std::string& image_name, BoardConfig config = {}) : m_(config) {
    m_.log().retain(true);
    m_.load(image_name.find('/') == std::string::npos ? image(image_name) : image_name);
  }

  // Starts.
  Session& cold() {
    m_.power_on();
    return *this;
  }
  Session& warm(std::uint32_t bkp0, std::optional<std::uint32_t> bkp1 = std::nullopt) {
    BackupDomain d;
    d.lse_running = true;
    d.registers[0] = bkp0;
    if (bkp1) d.registers[1] = *bkp1;
    m_.power_on(d);
    return *this;
  }
  Session& warm(const BackupDomain& d) {
    m_.power_on(d);
    return *this;
  }
  // The button is held through the power-on and released `hold` later.
  Session& holding_button(Picos hold = kSec) {
    m_.press_at(m_.now());
    m_.release_at(m_.now() + hold);
    return *this;
  }

  // Actions, relative to now.
  Session& press_in(Picos dt, Picos hold = 200 * kMs) {
    m_.click_at(m_.now() + dt, hold);
    return *this;
  }
  Session& reset_held_in(Picos dt, Picos hold = kSec) {
    const Picos t = m_.now() + dt;
    m_.press_at(t);
    m_.reset_at(t);
    m_.release_at(t + hold);
    return *this;
  }
  Session& reset_in(Picos dt) {
    m_.reset_at(m_.now() + dt);
    return *this;
  }
  Session& run(Picos duration) {
    const bool ok = m_.run_for(duration);
    EXPECT_TRUE(ok) << m_.failure();
    return *this;
  }

  // What a person sees.
  std::vector<Pulse> led_flashes(Picos from = 0, Picos to = kNever) const { return pulses(m_.log(), "PB13", from, to); }
  std::optional<double> clock_monitor_hz(Picos from, Picos to) const { return frequency_hz(m_.log(), "PC10", from, to); }
  std::vector<Interval> low_power(Picos from = 0, Picos to = kNever) const { return low_power_intervals(m_.log(), from, to); }
  std::vector<Event> events(EventKind kind, Picos from = 0, Picos to = kNever) const {
    return events_of(m_.log(), kind, from, to);
  }
  std::vector<std::string> console(Picos from = 0, Picos to = kNever) const { return console_lines(m_.log(), from, to); }
  std::uint32_t backup(int reg) const { return m_.backup_registers()[reg]; }
  std::int64_t var(const std::string& name) const { return m_.variable(name); }
  Picos now() const { return m_.now(); }
  // Time of the last reset event (the start of the run being looked at).
  Picos last_reset() const {
    const auto r = events_of(m_.log(), EventKind::reset);
    return r.empty() ? 0 : r.back().t;
  }

  // One tick as the board runs it now: the SysTick reload at the actual core clock.
  double tick_seconds() { return bench::test::tick_seconds(m_); }
  // Firmware writes to the backup registers, in order: (register, value).
  std::vector<std::pair<int, std::uint32_t>> backup_writes(Picos from = 0, Picos to = kNever) const {
    std::vector<std::pair<int, std::uint32_t>> out;
    for (const auto& e : events(EventKind::backup, from, to)) out.emplace_back(e.backup().reg, e.backup().value);
    return out;
  }
  // The chip-select windows, each with the time CSN went back high.
  std::vector<Window> windows(Picos from = 0, Picos to = kNever) const {
    std::vector<Window> out;
    for (const auto& e : events(EventKind::spi, from, to)) out.push_back({e.t, hex_window(e.spi().mosi)});
    return out;
  }
  // The clock monitor toggles once per tick while the loop waits: a square wave at half
  // the tick rate of the clock running now.
  ::testing::AssertionResult clock_monitor_at_tick_rate(Picos from, Picos to) {
    return bench::test::clock_monitor_at_tick_rate(m_, from, to);
  }

  Machine& machine() { return m_; }

 private:
  Machine m_;
};

}  // namespace bench::test
