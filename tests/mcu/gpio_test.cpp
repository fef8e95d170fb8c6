// The GPIO port model: configuration registers, pin levels from every source, and the
// level-change output.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "mcu/gpio.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {
namespace {

constexpr std::uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14,
                        BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24, BRR = 0x28, ASCR = 0x2C;
using Mode = GpioPort::Mode;
using Pull = GpioPort::Pull;

class GpioTest : public ::testing::Test {
 protected:
  GpioTest() {
    port.on_level_change = [this](int pin, bool level) { changes.emplace_back(pin, level); };
  }
  std::uint32_t rd(std::uint32_t off) { return port.read(off, 4); }
  void wr(std::uint32_t off, std::uint32_t v) { port.write(off, v, 4); }
  // Sets the 2-bit field of `pin` in a register of 2-bit fields.
  void field2(std::uint32_t off, int pin, std::uint32_t code) {
    wr(off, (rd(off) & ~(3u << (2 * pin))) | code << (2 * pin));
  }

  Scheduler sched;
  RecordingReporter rep;
  GpioPort port{'C', sched, rep};
  std::vector<std::pair<int, bool>> changes;
};

TEST_F(GpioTest, ResetValuesDifferPerPort) {
  const struct {
    char letter;
    std::uint32_t moder, ospeedr, pupdr, idr;
  } cases[] = {
      {'A', 0xABFF'FFFF, 0x0C00'0000, 0x6400'0000, 0xA000},  // PA13, PA15 pulled up (debug pins)
      {'B', 0xFFFF'FEBF, 0, 0x0000'0100, 0x0010},            // PB4 pulled up
      {'C', 0xFFFF'FFFF, 0, 0, 0},
      {'G', 0xFFFF'FFFF, 0, 0, 0},
      {'H', 0x0000'000F, 0, 0, 0},
  };
  for (const auto& c : cases) {
    GpioPort p(c.letter, sched, rep);
    EXPECT_STREQ(p.name(), (std::string("GPIO") + c.letter).c_str());
    EXPECT_EQ(p.read(MODER, 4), c.moder) << c.letter;
    EXPECT_EQ(p.read(OSPEEDR, 4), c.ospeedr) << c.letter;
    EXPECT_EQ(p.read(PUPDR, 4), c.pupdr) << c.letter;
    EXPECT_EQ(p.read(IDR, 4), c.idr) << c.letter;
    for (std::uint32_t off : {OTYPER, ODR, BSRR, LCKR, AFRL, AFRH, BRR, ASCR})
      EXPECT_EQ(p.read(off, 4), 0u) << c.letter << " offset " << off;
  }
  EXPECT_THROW(GpioPort('I', sched, rep), std::invalid_argument);
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(GpioTest, PinLevelComesFromTheFirstSourceThatDrivesIt) {
  const struct {
    const char* name;
    Mode mode;
    bool open_drain;
    Pull pull;
    bool odr;
    std::optional<bool> af, external;
    bool level, floating;
  } cases[] = {
      {"input alone floats", Mode::Input, false, Pull::None, false, {}, {}, false, true},
      {"input pull-up", Mode::Input, false, Pull::Up, false, {}, {}, true, false},
      {"input pull-down", Mode::Input, false, Pull::Down, false, {}, {}, false, false},
      {"external beats pull-up", Mode::Input, false, Pull::Up, false, {}, false, false, false},
      {"external beats pull-down", Mode::Input, false, Pull::Down, false, {}, true, true, false},
      {"push-pull high beats external", Mode::Output, false, Pull::None, true, {}, false, true, false},
      {"push-pull low", Mode::Output, false, Pull::Up, false, {}, {}, false, false},
      {"open drain 1 releases to pull-up", Mode::Output, true, Pull::Up, true, {}, {}, true, false},
      {"open drain 1 released, external low", Mode::Output, true, Pull::Up, true, {}, false, false, false},
      {"open drain 1 released, nothing", Mode::Output, true, Pull::None, true, {}, {}, false, true},
      {"open drain 0 pulls low", Mode::Output, true, Pull::Up, false, {}, true, false, false},
      {"alternate function drives", Mode::Alternate, false, Pull::Down, false, true, false, true, false},
      {"alternate function not driving", Mode::Alternate, false, Pull::None, false, {}, true, true, false},
      {"alternate open drain released", Mode::Alternate, true, Pull::Down, false, true, {}, false, false},
      {"analog: no pulls", Mode::Analog, false, Pull::Up, true, {}, {}, false, true},
      {"analog: external level", Mode::Analog, false, Pull::None, false, {}, true, true, false},
  };
  constexpr int pin = 9;
  for (const auto& c : cases) {
    GpioPort p('C', sched, rep);
    p.drive_af(pin, 0, c.af);  // AFRH reads 0: function 0 is the selected one
    p.drive_input(pin, c.external);
    p.write(ODR, c.odr ? 1u << pin : 0, 4);
    p.write(OTYPER, c.open_drain ? 1u << pin : 0, 4);
    p.write(PUPDR, static_cast<std::uint32_t>(c.pull) << (2 * pin), 4);
    p.write(MODER, (0xFFFF'FFFFu & ~(3u << (2 * pin))) | static_cast<std::uint32_t>(c.mode) << (2 * pin), 4);
    EXPECT_EQ(p.level(pin), c.level) << c.name;
    EXPECT_EQ(p.floating(pin), c.floating) << c.name;
    const bool idr = (p.read(IDR, 4) >> pin) & 1;
    EXPECT_EQ(idr, c.mode == Mode::Analog ? false : c.level) << c.name;  // analog pins read 0
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(GpioTest, BsrrSetWinsAndBrrResets) {
  wr(ODR, 0x00F0);
  wr(BSRR, 0x0003'0011);  // pin 0: set and reset -> set; pin 1: reset; pin 4: set
  EXPECT_EQ(rd(ODR), 0x00F1u);
  EXPECT_EQ(rd(BSRR), 0u);
  wr(BRR, 0x0030);
  EXPECT_EQ(rd(ODR), 0x00C1u);
  EXPECT_EQ(rd(BRR), 0u);

  port.write(BSRR + 2, 0x0040, 2);  // upper halfword alone: reset pin 6
  EXPECT_EQ(rd(ODR), 0x0081u);
  port.write(BSRR + 1, 0x01, 1);  // byte 1: set pin 8
  EXPECT_EQ(rd(ODR), 0x0181u);
  port.write(MODER + 1, 0x55, 1);  // byte 1 of MODER: pins 4..7 outputs, the rest untouched
  EXPECT_EQ(rd(MODER), 0xFFFF'55FFu);
  EXPECT_EQ(port.read(IDR, 1), 0x80u);  // pin 7 high, the others analog
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(GpioTest, ConfigurationQueries) {
  field2(MODER, 5, 2);
  field2(MODER, 10, 1);
  field2(PUPDR, 5, 2);
  wr(OTYPER, 1u << 10);
  wr(AFRL, 5u << 20);
  wr(AFRH, 7u << 8);
  EXPECT_EQ(port.mode(5), Mode::Alternate);
  EXPECT_EQ(port.mode(10), Mode::Output);
  EXPECT_EQ(port.mode(0), Mode::Analog);
  EXPECT_EQ(port.pull(5), Pull::Down);
  EXPECT_EQ(port.af(5), 5);
  EXPECT_EQ(port.af(10), 7);
  EXPECT_TRUE(port.open_drain(10));
  EXPECT_FALSE(port.open_drain(5));
  EXPECT_THROW(port.level(16), std::out_of_range);
}

TEST_F(GpioTest, EveryLevelChangeIsAnnouncedOnce) {
  wr(ODR, 1u << 10);       // latch high while still analog: no level yet
  EXPECT_TRUE(changes.empty());
  field2(MODER, 10, 1);    // output: the latch appears on the pin
  wr(ODR, 1u << 10);       // same level again: nothing
  wr(BSRR, 1u << 26);      // low
  field2(PUPDR, 10, 1);    // pull-up, but the output drives: nothing
  field2(MODER, 10, 0);    // input: the pull-up shows
  port.drive_input(10, false);
  port.drive_input(10, false);
  port.drive_input(10, std::nullopt);  // released: the pull-up again
  EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{10, true}, {10, false}, {10, true}, {10, false}, {10, true}}));

  changes.clear();
  port.reset();  // analog again, no pull: floating, 0
  EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{10, false}}));

  changes.clear();
  wr(MODER, 0xFFFF'FFF5);  // pins 0 and 1 outputs
  wr(ODR, 0x3);            // one write, two pins
  EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{0, true}, {1, true}}));
}

TEST_F(GpioTest, AChangeCausedByACallbackIsAnnouncedInOrder) {
  // Pin 6 answers pin 4, like a device whose output follows a select line.
  field2(PUPDR, 6, 1);
  field2(MODER, 6, 0);
  field2(MODER, 4, 1);
  changes.clear();
  port.on_level_change = [this](int pin, bool level) {
    changes.emplace_back(pin, level);
    if (pin == 4) port.drive_input(6, !level);
  };
  wr(BSRR, 1u << 4);
  EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{4, true}, {6, false}}));
  EXPECT_FALSE(port.level(6));

  // One write that moves both pins, where pin 4's answer puts pin 6 back where it was:
  // pin 6 never changes, so nothing is announced for it.
  wr(BSRR, 1u << 20);
  field2(MODER, 4, 3);
  wr(BSRR, 1u << 4);  // latch high, pin still analog
  port.drive_input(6, std::nullopt);
  changes.clear();
  port.on_level_change = [this](int pin, bool level) {
    changes.emplace_back(pin, level);
    if (pin == 4) port.drive_input(6, level);
  };
  ASSERT_TRUE(port.level(6));  // pull-up
  wr(MODER, (rd(MODER) & ~(3u << 8 | 3u << 12)) | 1u << 8 | 3u << 12);  // 4 output, 6 analog
  EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{4, true}}));
  EXPECT_TRUE(port.level(6));
}

TEST_F(GpioTest, AlternateFunctionLevelReachesThePinOnlyInAlternateModeWithItsNumber) {
  field2(PUPDR, 5, 2);
  port.drive_af(5, 5, true);
  EXPECT_FALSE(port.level(5));  // analog
  field2(MODER, 5, 2);
  EXPECT_FALSE(port.level(5));  // AF0 selected: function 5 does not reach the pin, the pull-down does
  EXPECT_FALSE(port.routed_to(5, 5));
  wr(AFRL, 5u << 20);
  EXPECT_TRUE(port.routed_to(5, 5));
  EXPECT_TRUE(port.level(5));
  port.drive_af(5, 5, false);
  EXPECT_FALSE(port.level(5));
  wr(AFRL, 7u << 20);  // another function: the pull-down again
  port.drive_af(5, 5, true);
  EXPECT_FALSE(port.level(5));
  EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{5, true}, {5, false}}));
}

TEST_F(GpioTest, TheInputBufferIsOffInAnalogMode) {
  std::vector<std::pair<int, bool>> inputs;
  port.on_input_change = [&](int pin, bool level) { inputs.emplace_back(pin, level); };
  port.drive_input(0, true);  // driven high from outside, pin still analog
  EXPECT_TRUE(port.level(0));
  EXPECT_FALSE(port.input(0));
  EXPECT_TRUE(inputs.empty());
  field2(MODER, 0, 0);  // input: the buffer sees the level without the level changing
  EXPECT_EQ(inputs, (std::vector<std::pair<int, bool>>{{0, true}}));
  field2(MODER, 0, 3);
  EXPECT_EQ(inputs, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}}));
  EXPECT_EQ(rd(IDR) & 1, 0u);
}

TEST_F(GpioTest, MisuseUnmodelledAndFloatingInputsAreReported) {
  const struct {
    std::uint32_t off, value;
    bool guest_error, unmodelled;
  } cases[] = {
      {IDR, 0xFFFF, true, false},         // read-only
      {ODR, 0x1'0000, true, false},       // reserved upper half
      {BRR, 0x1'0000, true, false},
      {PUPDR, 3u << 4, true, false},      // reserved pull code
      {0x30, 1, true, false},             // reserved offset
      {LCKR, 0x1'0001, false, true},      // configuration lock
  };
  for (const auto& c : cases) {
    const auto errors = rep.errors.size(), unmodelled = rep.unmodelled_.size();
    wr(c.off, c.value);
    EXPECT_EQ(rep.errors.size() - errors, c.guest_error ? 1u : 0u) << "offset " << c.off;
    EXPECT_EQ(rep.unmodelled_.size() - unmodelled, c.unmodelled ? 1u : 0u) << "offset " << c.off;
  }
  EXPECT_EQ(rd(ODR), 0u);
  EXPECT_EQ(port.pull(2), Pull::None);

  field2(MODER, 13, 0);  // the button pin with nothing on it: floating
  ASSERT_EQ(rep.notices.size(), 1u);
  EXPECT_NE(rep.notices[0].find("PC13"), std::string::npos);
  port.drive_input(13, true);
  port.drive_input(13, std::nullopt);  // floating again: noted again
  EXPECT_EQ(rep.notices.size(), 2u);
}

}  // namespace
}  // namespace bench
