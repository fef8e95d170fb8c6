// What reaches the board's pins and the EXTI lines, on the real image after its set-up:
// the line follows the pin SYSCFG gives it from the moment of the selection, an analog
// pin feeds nothing, and a GPIO write with the port clock off is refused.
#include <gtest/gtest.h>

#include "mcu/exti.h"
#include "mcu/gpio.h"
#include "mcu/rcc.h"
#include "support/bench_session.h"

namespace bench::test {
namespace {

constexpr std::uint32_t kModer = 0x00, kPr1 = 0x14;

// expe_notxrx after GPIO_init: EXTI line 0 on PB0, falling edge, unmasked.
class AfterSetUp : public ::testing::Test {
 protected:
  AfterSetUp() { s.warm(1).run(100 * kMs); }  // a warm start: no wait for the LSE
  Session s{"expe_notxrx"};
};

TEST_F(AfterSetUp, TheFirstFallingEdgeOfTheSelectedPinPendsTheLine) {
  auto& m = s.machine();
  ASSERT_TRUE(m.pin('B', 0));  // the transceiver holds its IRQ line high
  m.gpio('B').drive_input(0, false);
  EXPECT_TRUE(m.exti().pending(0));
}

TEST_F(AfterSetUp, AnAnalogPinFeedsNothingToItsLine) {
  auto& m = s.machine();
  GpioPort& b = m.gpio('B');
  b.write(kModer, b.read(kModer, 4) | 3u, 4);  // PB0 analog: the buffer's output falls once
  m.exti().write(kPr1, 1, 4);
  b.drive_input(0, false);
  b.drive_input(0, true);
  b.drive_input(0, false);
  EXPECT_FALSE(m.exti().pending(0));
}

TEST(PinRouting, AGpioWriteWithThePortClockOffIsAGuestError) {
  Session s("expe_notxrx", BoardConfig{.strict = false});
  s.warm(1).run(100 * kMs);
  // The firmware has run GPIO_init: every GPIO write so far had its clock.
  for (const auto& e : s.events(EventKind::diag)) EXPECT_EQ(e.diag().text.find("GPIO"), std::string::npos);
  Machine& m = s.machine();
  m.rcc().write(0x4C, m.rcc().read(0x4C, 4) & ~(1u << 1), 4);  // AHB2ENR: GPIOB clock off
  m.call("LED_GREEN", {1});
  bool refused = false;
  for (const auto& e : s.events(EventKind::diag))
    refused |= e.diag().level == DiagLevel::GuestError && e.diag().text.find("GPIOB") != std::string::npos;
  EXPECT_TRUE(refused);
  EXPECT_FALSE(m.pin('B', 13));
}

}  // namespace
}  // namespace bench::test
