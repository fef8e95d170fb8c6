// The event store: identical events in a row fold into one with their count, subscribers
// hear of each event once (a folding one when it is closed), and a log that keeps nothing
// refuses to be read rather than reading as empty.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "trace/event_log.h"

namespace bench {
namespace {

SpiEvent poll(std::uint8_t status) { return {{0x07, 0xFF}, {status, status}, 0}; }
DiagEvent refused(std::uint32_t pc) { return {DiagLevel::Notice, "Stop entry ignored", pc, "main"}; }

struct Heard {
  std::vector<Event> events;
  explicit Heard(EventLog& log) {
    log.subscribe([this](const Event& e) { events.push_back(e); });
  }
};

TEST(EventLog, IdenticalEventsInARowFoldWithTheirCountAndLastTime) {
  EventLog log;
  log.retain(true);
  Heard heard(log);
  for (int i = 0; i < 1000; ++i) log.emit(i * kUs, poll(0x0E));
  log.emit(1000 * kUs, poll(0x2E));  // another status ends the run
  for (int i = 0; i < 3; ++i) log.emit(2 * kMs + i * kUs, refused(0x100));
  log.emit(3 * kMs, refused(0x104));  // another place
  log.emit(4 * kMs, PinEvent{"PC10", true});
  log.emit(5 * kMs, PinEvent{"PC10", true});  // pins never fold

  const auto& kept = log.events();
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept[0].repeat, 1000u);
  EXPECT_EQ(kept[0].t, 0);
  EXPECT_EQ(kept[0].last_t, 999 * kUs);
  EXPECT_EQ(kept[1].repeat, 1u);
  EXPECT_EQ(kept[1].last_t, kept[1].t);
  EXPECT_EQ(kept[2].repeat, 3u);
  EXPECT_EQ(kept[2].last_t, 2 * kMs + 2 * kUs);
  EXPECT_EQ(kept[3].diag().pc, 0x104u);
  EXPECT_EQ(kept[4].repeat, 1u);
  EXPECT_EQ(kept[5].repeat, 1u);

  // Subscribers hear each event once, folded, in time order; the last folding one waits
  // for the flush.
  ASSERT_EQ(heard.events.size(), 6u);
  EXPECT_EQ(heard.events[0].repeat, 1000u);
  EXPECT_EQ(heard.events[2].repeat, 3u);
  log.emit(6 * kMs, poll(0x0E));
  log.emit(7 * kMs, poll(0x0E));
  EXPECT_EQ(heard.events.size(), 6u);
  log.flush();
  ASSERT_EQ(heard.events.size(), 7u);
  EXPECT_EQ(heard.events[6].repeat, 2u);
  log.flush();
  EXPECT_EQ(heard.events.size(), 7u) << "a flush hands an event over once";
}

TEST(EventLog, KeepsNothingUnlessAskedAndSaysSo) {
  EventLog log;
  Heard heard(log);
  for (int i = 0; i < 10; ++i) log.emit(i * kMs, ModeEvent{i % 2 ? ChipMode::Run : ChipMode::Sleep});
  EXPECT_EQ(heard.events.size(), 10u);
  EXPECT_THROW(log.events(), std::logic_error);
  EXPECT_THROW(log.of_kind(EventKind::mode), std::logic_error);

  // Kept from the moment it is asked; a run still folding when it starts is not.
  log.emit(10 * kMs, poll(0x0E));
  log.retain(true);
  log.emit(11 * kMs, poll(0x0E));
  log.emit(12 * kMs, UartEvent{"line"});
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].uart().text, "line");
  EXPECT_EQ(heard.events[10].repeat, 2u);
}

}  // namespace
}  // namespace bench
