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

// The core runs due events from inside its run up to the first that reaches the chip; the
// rest, that one first, runs once it has stopped.
TEST(Scheduler, EventsReachingTheChipWaitForTheCoreToStop) {
  Scheduler s;
  std::vector<int> order;
  s.at(10, [&] { order.push_back(1); });
  s.at(10, [&] { order.push_back(2); }, Scheduler::Reach::Chip);
  s.at(10, [&] { order.push_back(3); });
  s.at(30, [&] { order.push_back(4); });
  s.advance_to(20);
  EXPECT_FALSE(s.run_due_devices());
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(s.run_due(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(s.run_due_devices());  // nothing due
  EXPECT_EQ(s.next_deadline(), 30);
}

// A model keeps the id of its timer after it ran; the queue reuses its storage for later
// events, and cancelling the old id must leave those alone.
TEST(Scheduler, CancellingAnEventThatRanLeavesLaterEventsAlone) {
  Scheduler s;
  std::vector<int> order;
  const auto first = s.at(0, [&] { order.push_back(1); });
  s.run_due();
  std::vector<Scheduler::EventId> later;
  for (int i = 0; i < 4; ++i) later.push_back(s.at(5 + i, [&order, i] { order.push_back(10 + i); }));
  s.cancel(first);
  s.cancel(later[1]);
  s.cancel(first);
  EXPECT_EQ(s.next_deadline(), 5);
  s.advance_to(100);
  s.run_due();
  EXPECT_EQ(order, (std::vector<int>{1, 10, 12, 13}));
  for (auto id : later) EXPECT_NE(id, first);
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

// A block used with its clock off is told once, naming the enable bit, until its clock is
// seen running again; a poll of it reads 0 for good, which the idle-loop proof may take.
TEST(Bus, ClockOffIsToldOnceAndItsRegistersCannotChange) {
  RecordingReporter r;
  Bus bus(r);
  Register reg;
  bool clock = false;
  bus.map(0x40004400, 0x400, reg, [&] { return clock; }, false, "RCC_APB1ENR1.USART2EN");
  bus.write(0x40004400, 0xC, 4);
  for (int i = 0; i < 1000; ++i) bus.read(0x4000441C, 4);
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_NE(r.notices[0].find("write of 0x0000000C to"), std::string::npos) << r.notices[0];
  EXPECT_NE(r.notices[0].find("(RCC_APB1ENR1.USART2EN=0)"), std::string::npos) << r.notices[0];
  EXPECT_TRUE(bus.stable(0x4000441C, 4));
  EXPECT_NE(bus.unchanging(0x4000441C).find("reads 0 with its bus clock off (RCC_APB1ENR1.USART2EN=0)"),
            std::string::npos)
      << bus.unchanging(0x4000441C);

  clock = true;
  bus.read(0x4000441C, 4);
  EXPECT_TRUE(bus.unchanging(0x4000441C).empty()) << "the model's own reason, none here";
  clock = false;
  bus.read(0x4000441C, 4);
  EXPECT_EQ(r.notices.size(), 2u) << "told again once the clock ran and stopped";
  bus.forget_told();
  bus.read(0x4000441C, 4);
  EXPECT_EQ(r.notices.size(), 3u) << "told again after a chip reset";
}

}  // namespace
}  // namespace bench
