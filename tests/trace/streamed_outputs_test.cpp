// Outputs written as the run goes read the same as the ones written from a whole trace:
// the current CSV step by step, and the JSON report event by event with the final state
// after the events.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trace/current_csv.h"
#include "trace/json_report.h"

namespace bench {
namespace {

TEST(StreamedCsv, SameTableAsFromTheWholeStepList) {
  const Currents run{2e-3, 0, 0}, sleep{0.5e-3, 0, 0}, lit{0.5e-3, 0, 1e-3};
  // Steps as the board reports them: several at one time (the last one holds), and
  // steps that change nothing.
  const std::vector<CurrentStep> reported = {
      {0, run, Sureness::estimate},          {0, run, Sureness::estimate},
      {10 * kMs, sleep, Sureness::estimate}, {10 * kMs, run, Sureness::estimate},
      {20 * kMs, sleep, Sureness::computed}, {25 * kMs, sleep, Sureness::computed},
      {30 * kMs, lit, Sureness::computed},   {40 * kMs, lit, Sureness::estimate},
  };
  CurrentIntegrator integrator;
  for (const auto& s : reported) integrator.record(s.t, s.amps, s.sureness);

  struct Case {
    const char* what;
    Picos end;
  } cases[] = {{"ends after the last step", 50 * kMs}, {"ends at the last step", 40 * kMs}, {"ends at time 0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream whole, streamed;
    std::vector<CurrentStep> upto;
    for (const auto& s : integrator.steps())
      if (s.t <= c.end) upto.push_back(s);
    write_current_csv(whole, upto, 0, c.end);
    CurrentCsvWriter w(streamed);
    for (const auto& s : reported)
      if (s.t <= c.end) w.step(s);
    w.finish(c.end);
    EXPECT_EQ(streamed.str(), whole.str());
  }
}

TEST(StreamedJson, EventsThenTheFinalStateAsOneDocument) {
  struct Case {
    const char* what;
    std::vector<Event> events;
  };
  Event folded{2 * kMs, DiagEvent{DiagLevel::Notice, "Stop entry ignored", 0x0800'0100, "main"}};
  folded.repeat = 5000;
  folded.last_t = 9 * kMs;
  const Case cases[] = {
      {"no event", {}},
      {"events", {{0, ResetEvent{"power-on"}}, {1 * kMs, PinEvent{"PB13", true}}, folded}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    JsonReportWriter w(out);
    for (const auto& e : c.events) w.event(e);
    w.finish({{"final", {{"backup", {1, 2}}}}, {"board_time_s", 0.01}});
    const auto j = nlohmann::json::parse(out.str());
    ASSERT_EQ(j["events"].size(), c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(j["events"][i], event_json(c.events[i]));
    EXPECT_EQ(j["final"]["backup"][1], 2);
    EXPECT_EQ(j["board_time_s"], 0.01);
    EXPECT_LT(out.str().find("\"events\""), out.str().find("\"final\"")) << "scripts read the events first";
  }
  const auto j = event_json(folded);
  EXPECT_EQ(j["repeat"], 5000);
  EXPECT_EQ(j["last_t_ns"], 9'000'000);
  EXPECT_EQ(j["level"], "notice");
  EXPECT_FALSE(event_json({0, PinEvent{"PB13", true}}).contains("repeat")) << "a single event carries no count";
}

}  // namespace
}  // namespace bench
