// The bench kernel: event order in the scheduler, duration parsing, bus dispatch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/duration.h"
#include "sim/scheduler.h"

namespace bench {
namespace {

TEST(Scheduler, RunsDueEventsInTimeThenInsertionOrder) {
  Scheduler s;
  std::vector<int> order;
  s.at(20, [&] { order.push_back(3); });
  s.at(10, [&] { order.push_back(1); });
  s.at(10, [&] { order.push_back(2); });
  const auto cancelled = s.at(15, [&] { order.push_back(99); });
  s.cancel(cancelled);
  s.cancel(cancelled);  // harmless twice
  EXPECT_EQ(s.next_deadline(), 10);
  s.advance_to(15);
  EXPECT_EQ(s.run_due(), 2);
  s.advance_to(5);  // never backwards
  EXPECT_EQ(s.now(), 15);
  s.advance_to(20);
  s.run_due();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.next_deadline(), kNever);
}

TEST(Scheduler, EventsScheduledForNowByAnEventRunInTheSamePass) {
  Scheduler s;
  int ran = 0;
  s.at(0, [&] {
    ++ran;
    s.after(0, [&] { ++ran; });
  });
  EXPECT_EQ(s.run_due(), 2);
  EXPECT_EQ(ran, 2);
}

TEST(Duration, ParsesTheUnitsPeopleWrite) {
  const struct {
    const char* text;
    Picos value;
  } cases[] = {{"250ms", 250 * kMs}, {"3s", 3 * kSec}, {"1.5s", 1500 * kMs}, {"20us", 20 * kUs},
               {"100ns", 100 * kNs}, {"2min", 120 * kSec}, {"0s", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.value) << c.text;
}

TEST(Duration, RejectsTextWithoutNumberOrUnit) {
  for (const char* bad : {"", "s", "10", "-1s", "1.2.3s", "3 s", "5h", "ms10", "1e3s"})
    EXPECT_THROW(parse_duration(bad), std::invalid_argument) << bad;
}

class Register : public Peripheral {
 public:
  const char* name() const override { return "REG"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override { return narrow_read(value, offset, size); }
  void write(std::uint32_t offset, std::uint32_t v, unsigned size) override { value = merge_write(value, offset, v, size); }
  void reset() override { value = 0; }
  std::uint32_t value = 0;
};

TEST(Bus, DispatchesByAddressAndHonoursTheClockGate) {
  RecordingReporter r;
  Bus bus(r);
  Register reg;
  bool clock = false;
  bus.map(0x40000000, 0x400, reg, [&] { return clock; });
  bus.write(0x40000000, 0x12345678, 4);
  EXPECT_EQ(reg.value, 0u) << "a write with the clock off is ignored";
  EXPECT_EQ(r.notices.size(), 1u);
  clock = true;
  bus.write(0x40000000, 0x12345678, 4);
  bus.write(0x40000001, 0xAB, 1);
  EXPECT_EQ(reg.value, 0x1234AB78u);
  EXPECT_EQ(bus.read(0x40000002, 2), 0x1234u);
  clock = false;
  EXPECT_EQ(bus.read(0x40000000, 4), 0u) << "a read with the clock off gives zero";
  EXPECT_TRUE(r.errors.empty());
  bus.read(0x50000000, 4);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("0x50000000"), std::string::npos);

  // A block that asks for it makes an unclocked write a guest error; reads stay notices.
  Register strict;
  const auto notices = r.notices.size();
  bus.map(0x48000000, 0x400, strict, [] { return false; }, true);
  bus.write(0x48000000, 1, 4);
  bus.read(0x48000000, 4);
  EXPECT_EQ(strict.value, 0u);
  EXPECT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.notices.size(), notices + 1);
}

}  // namespace
}  // namespace bench
