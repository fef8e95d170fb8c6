// expe_notxrx on the bench: the whole lab session in strict mode, experiments 1 to 8 in
// turn as a person runs them (cold start, then a reset with the button held for each
// next one, a press, and time to watch the action end). The image must never misuse the
// hardware on the way, and each step must show its experiment's action.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "lab/lab_tour.h"
#include "lab/tour_report.h"
#include "support/bench_session.h"

namespace {

using namespace bench;

// Low-power modes the chip enters between the press and the end of a step.
std::set<std::string> modes_after_press(const Machine& m, const TourStep& step) {
  std::set<std::string> out;
  for (const auto& i : low_power_intervals(m.log(), step.press, step.end)) out.insert(i.mode);
  return out;
}

TEST(notxrxTour, EightExperimentsCleanInStrictMode) {
  BoardConfig config;
  ASSERT_TRUE(config.strict);
  Machine m(config);
  m.log().retain(true);
  m.load(test::image("expe_notxrx"));
  const auto steps = schedule_tour(m);
  ASSERT_EQ(steps.size(), 8u);

  const std::map<int, std::set<std::string>> action = {
      {1, {"sleep"}}, {2, {}}, {3, {"sleep"}}, {4, {}},
      {5, {"sleep", "stop0"}}, {6, {"sleep", "stop1"}}, {7, {"sleep", "stop2"}}, {8, {"sleep", "shutdown"}}};

  for (const auto& step : steps) {
    SCOPED_TRACE("experiment " + std::to_string(step.experiment));
    ASSERT_TRUE(m.run_until(step.press - 10 * kMs)) << m.failure();
    EXPECT_EQ(m.variable("expe"), step.experiment);
    EXPECT_EQ(m.variable("blue_mode"), 0);
    EXPECT_EQ(m.backup_registers()[0], static_cast<std::uint32_t>(step.experiment));
    // Waiting: 1 to 4 spin, 5 to 8 sleep between ticks; the clock monitor toggles.
    const auto waiting = low_power_intervals(m.log(), step.press - 1 * kSec, step.press - 10 * kMs);
    EXPECT_EQ(waiting.empty(), step.experiment <= 4);
    EXPECT_TRUE(test::clock_monitor_at_tick_rate(m, step.press - 1 * kSec, step.press - 10 * kMs));

    ASSERT_TRUE(m.run_until(step.end)) << m.failure();
    EXPECT_EQ(modes_after_press(m, step), action.at(step.experiment));
  }

  std::vector<std::string> causes;
  for (const auto& e : events_of(m.log(), EventKind::reset)) causes.push_back(e.reset().cause);
  EXPECT_EQ(causes, (std::vector<std::string>{"power-on", "pin", "pin", "pin", "pin", "pin", "pin", "pin",
                                              "shutdown-wakeup"}));
  for (const auto& e : events_of(m.log(), EventKind::diag)) ADD_FAILURE() << event_json(e).dump();
  EXPECT_EQ(m.backup_registers()[1], 0u) << "register 1 is not this image's";
}

}  // namespace

namespace {

// The tour's waiting current is taken over whole LED periods, so where the press falls
// (the length of the wait) does not move it.
TEST(notxrxTour, WaitingCurrentDoesNotDependOnTheWait) {
  std::vector<std::vector<bench::TourRow>> tours;
  for (bench::Picos wait : {bench::kMinTourWait, 5 * bench::kSec, 7 * bench::kSec}) {
    bench::Machine m;
    m.log().retain(true);
    m.load(bench::test::image("expe_notxrx"));
    const auto steps = bench::schedule_tour(m, wait);
    ASSERT_TRUE(m.run_until(steps.back().end)) << m.failure();
    tours.push_back(bench::measure_tour(m.log(), m.current(), steps));
    for (const auto& row : tours.back()) EXPECT_EQ(row.off_plan, "") << "experiment " << row.experiment;
  }
  for (std::size_t e = 0; e < 8; ++e)
    for (std::size_t i = 1; i < tours.size(); ++i)
      EXPECT_NEAR(tours[i][e].waiting_ma, tours[0][e].waiting_ma, 1e-3 * tours[0][e].waiting_ma)
          << "experiment " << e + 1 << ", wait " << i;
}

}  // namespace
