// expe_txrx on the bench: the edge of a transmission's poll budget. Nobody answers, so the
// frame of tick 200 ends in MAX_RT some 20 ms after its payload is loaded, on a read of
// the poll whose number a run left alone shows. The budget is then set, as with a
// debugger, so that it ends on that very read (the flag, first seen on the last
// permitted read, still counts) or on the read before it (a timeout).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/bench_session.h"
#include "support/poll_budget.h"

namespace {

using namespace bench;
using bench::test::Session;

constexpr std::uint32_t kFullBudget = 0xFFFFF;  // the poll reads STATUS up to this + 1 times

BoardConfig nobody_answers() {
  BoardConfig c;
  c.station = false;
  return c;
}


// The poll of the first frame: when its payload was loaded, and how many STATUS reads it
// made up to the first one with a flag (the read that ends it).
struct Poll {
  Picos loaded = 0;
  std::size_t reads = 0;
  bool flagged = false;
  Picos end = 0;  // the last read of the poll
};

Poll first_poll(const Session& s) {
  Poll p;
  for (const auto& e : s.events(EventKind::spi)) {
    const auto& mosi = e.spi().mosi;
    if (p.loaded == 0) {
      if (mosi.size() == 33 && mosi[0] == 0xA0) p.loaded = e.t;
      continue;
    }
    if (mosi.size() != 2 || mosi[0] != 0x07) break;  // the poll is over
    p.end = e.last_t;
    // The register byte, as the firmware reads it (the status byte beside the command
    // leaves the chip as CSN falls, a byte earlier).
    if (e.spi().miso[1] & 0x30) {
      p.reads += 1;
      p.flagged = true;
      break;
    }
    p.reads += e.repeat;
  }
  return p;
}

std::string outcome(const Session& s) {
  const auto lines = s.console();
  if (lines.size() < 2) return "no frame line";
  return lines[1].substr(lines[1].find("<: ") + 3);
}

struct BudgetCase {
  const char* name;
  std::size_t reads_before_the_flag;  // reads the budget permits short of the flagged one
  const char* outcome;
  std::vector<std::string> after_poll;  // the chip-select windows that follow the poll
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class PollBudgetEdge : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(PollBudgetEdge, FlagOnTheLastPermittedReadCounts) {
  Session probe("expe_txrx", nobody_answers());
  probe.warm(3, 20).run(2100 * kMs);
  const Poll untouched = first_poll(probe);
  ASSERT_TRUE(untouched.flagged);
  ASSERT_EQ(outcome(probe), "[1E] MAX RETRANSMIT");

  Session s("expe_txrx", nobody_answers());
  s.warm(3, 20);
  ASSERT_TRUE(s.machine().run_until(untouched.loaded + 1 * kMs));
  const auto budget = bench::test::find_poll_budget(s);
  ASSERT_TRUE(budget) << "no poll budget counting down on the stack";
  // The read under way (or the next one) is read number k and sees the budget's value.
  const std::size_t k = kFullBudget - budget->value + 1;
  ASSERT_LT(k + 100, untouched.reads) << "the flag must still be far off";
  const std::size_t last_permitted = untouched.reads - GetParam().reads_before_the_flag;
  bench::test::set_poll_budget(s, *budget, static_cast<std::uint32_t>(last_permitted - k));
  s.run(2100 * kMs - s.now());

  EXPECT_EQ(outcome(s), GetParam().outcome);
  const Poll cut = first_poll(s);
  EXPECT_EQ(cut.reads, last_permitted);

  // Either way the payload was not delivered: it is dropped at once (FLUSH_TX), so that
  // it cannot go out ahead of the next frame's. The flags are cleared on MAX_RT only.
  std::vector<std::string> after_poll;
  for (const auto& w : s.windows(cut.end + 1)) after_poll.push_back(w.mosi);
  EXPECT_EQ(after_poll, GetParam().after_poll);
  EXPECT_EQ(s.machine().transceiver()->reg(0x17) & 0x10, 0x10) << "FIFO_STATUS: the undelivered payload is still queued";
}

INSTANTIATE_TEST_SUITE_P(Cases, PollBudgetEdge,
                         ::testing::Values(BudgetCase{"EndsOnTheFlaggedRead", 0, "[1E] MAX RETRANSMIT", {"07 FF", "27 7E", "E1"}},
                                           BudgetCase{"EndsOneReadBefore", 1, "TIMEOUT", {"E1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
