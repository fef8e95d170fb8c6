// expe_notxrx on the bench: the transceiver's interrupt pin and external interrupt line 0
// as the start-up leaves them, read as with a debugger and seen at work, and the two
// accessors of the LED and the button called by name. No transceiver is fitted, so PB0
// is the test's to drive.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cpu/cpu.h"
#include "mcu/exti.h"
#include "mcu/gpio.h"
#include "support/bench_session.h"

namespace {

using namespace bench;
using bench::test::Session;

constexpr int kExti0Irq = 6;

BoardConfig no_transceiver() {
  BoardConfig c;
  c.transceiver_fitted = false;
  return c;
}

// PB0 an input with its pull-up (high with nothing driving it); line 0 unmasked, on the
// falling edge only, as an interrupt and not an event, at the most urgent priority.
TEST(Pins, Line0AndItsPinAfterStartUp) {
  Session s("expe_notxrx", no_transceiver());
  s.warm(3).run(100 * kMs);
  Machine& m = s.machine();
  GpioPort& b = m.gpio('B');
  EXPECT_EQ(b.read(0x00, 4) & 3u, 0u) << "PB0 mode";
  EXPECT_EQ(b.read(0x0C, 4) & 3u, 1u) << "PB0 pull";
  EXPECT_FALSE(b.floating(0));
  EXPECT_TRUE(m.pin('B', 0));

  Exti& exti = m.exti();
  EXPECT_EQ(exti.read(0x00, 4) & 1u, 1u) << "IMR1: line 0 unmasked";
  EXPECT_EQ(exti.read(0x04, 4) & 1u, 0u) << "EMR1: no event";
  EXPECT_EQ(exti.read(0x08, 4) & 1u, 0u) << "RTSR1: no rising edge";
  EXPECT_EQ(exti.read(0x0C, 4) & 1u, 1u) << "FTSR1: falling edge";
  EXPECT_EQ(m.cpu().nvic().priority(16 + kExti0Irq), 0);
  EXPECT_TRUE(m.cpu().nvic().enabled(16 + kExti0Irq));
}

// Experiment 5 sleeps between ticks while it waits: a fall of PB0 halfway between two
// ticks ends the Sleep there (line 0 on port B reaches the core), the rise that follows
// does not, and the handler acknowledges the line.
TEST(Pins, FallingEdgeOfPB0WakesTheCoreAndTheRiseDoesNot) {
  Session s("expe_notxrx", no_transceiver());
  Machine& m = s.machine();
  s.warm(5).run(500 * kMs);
  const auto sleeps = s.low_power(400 * kMs, s.now());
  ASSERT_GE(sleeps.size(), 2u);
  const Picos tick = sleeps.back().start - sleeps[sleeps.size() - 2].start;
  const Picos fall = sleeps.back().start + 3 * tick + tick / 2;
  const Picos rise = fall + 3 * tick;
  m.scheduler().at(fall, [&m] { m.gpio('B').drive_input(0, false); });
  m.scheduler().at(rise, [&m] { m.gpio('B').drive_input(0, std::nullopt); });
  s.run(rise + tick - s.now());

  auto ends_near = [&](Picos t) {
    for (const auto& i : s.low_power(t - tick, t + tick))
      if (i.end >= t && i.end < t + 20 * kUs) return true;
    return false;
  };
  EXPECT_TRUE(ends_near(fall)) << "the fall did not end the Sleep";
  EXPECT_FALSE(ends_near(rise)) << "the rise ended the Sleep";
  EXPECT_FALSE(m.exti().pending(0));
  EXPECT_EQ(s.var("blue_mode"), 0);
  EXPECT_TRUE(m.pin('B', 0));
}

// LED_GREEN lights the LED for any non-zero value, all 32 bits of it; only 0 puts it out.
// BLUE_BUTTON gives exactly 1 while the button is pressed and 0 once released.
TEST(Pins, LedAndButtonAccessors) {
  Session s("expe_notxrx");
  s.warm(4).run(100 * kMs);
  Machine& m = s.machine();
  for (std::uint32_t v : {1u, 2u, 256u, 0x8000'0000u, 0xFFFF'FFFFu}) {
    m.call("LED_GREEN", {0});
    EXPECT_FALSE(m.pin('B', 13));
    m.call("LED_GREEN", {v});
    EXPECT_TRUE(m.pin('B', 13)) << "LED_GREEN(" << v << ")";
  }
  m.call("LED_GREEN", {0});
  EXPECT_FALSE(m.pin('B', 13));

  EXPECT_EQ(m.call("BLUE_BUTTON"), 0u);
  m.press_at(m.now());
  s.run(1 * kMs);
  EXPECT_EQ(m.call("BLUE_BUTTON"), 1u);
  m.release_at(m.now());
  s.run(1 * kMs);
  EXPECT_EQ(m.call("BLUE_BUTTON"), 0u);
}

}  // namespace
