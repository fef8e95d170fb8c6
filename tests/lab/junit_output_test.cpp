// JUnit results of a scenario run: each test case carries its share of the run's time and,
// in <system-out>, the console lines and notices of its window (the whole run for a window
// tied to events), a long run's output cut at a bound that says so.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <pugixml.hpp>

#include "lab/expectation_report.h"

namespace bench {
namespace {

pugi::xml_document junit(const ScenarioResults& run) {
  std::ostringstream out;
  write_junit({run}, out);
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(out.str().c_str())) << out.str();
  return doc;
}

ScenarioResults run_of_two() {
  ScenarioResults run;
  run.file = "lab.toml";
  run.wall_seconds = 0.5;
  run.note(1 * kSec, "The transceiver nRF24L01 is on-line.");
  run.note(3 * kSec, "note: station: frame on channel 96, listening on 60");
  run.note(6 * kSec, "Message a transmettre:>45<: [2E] OK");
  run.results.push_back({"early", 10, 0, 4 * kSec, true, "", ""});
  run.results.push_back({"whole run", 12, 0, kNever, false, "x", "y"});
  return run;
}

TEST(JUnit, EachCaseHasItsTimeAndTheOutputOfItsWindow) {
  const auto doc = junit(run_of_two());
  const auto cases = doc.child("testsuites").child("testsuite").children("testcase");
  std::vector<pugi::xml_node> all(cases.begin(), cases.end());
  ASSERT_EQ(all.size(), 2u);
  for (const auto& c : all) EXPECT_STREQ(c.attribute("time").value(), "0.250") << "half of 0.5 s each";
  const std::string early = all[0].child("system-out").text().get();
  EXPECT_NE(early.find("    1.000000 s  The transceiver nRF24L01 is on-line.\n"), std::string::npos) << early;
  EXPECT_NE(early.find("note: station: frame on channel 96"), std::string::npos) << early;
  EXPECT_EQ(early.find("Message a transmettre"), std::string::npos) << "after its window: " << early;
  const std::string whole = all[1].child("system-out").text().get();
  EXPECT_NE(whole.find("Message a transmettre"), std::string::npos) << whole;
}

TEST(JUnit, ALongRunsOutputIsBounded) {
  ScenarioResults run = run_of_two();
  for (std::size_t i = 0; i < ScenarioResults::kMaxLogLines + 5; ++i) run.note(7 * kSec, "tick");
  EXPECT_EQ(run.log.size(), ScenarioResults::kMaxLogLines);
  const auto doc = junit(run);
  const std::string out = doc.child("testsuites").child("testsuite").last_child().child("system-out").text().get();
  EXPECT_NE(out.find("(8 more lines of the run left out)"), std::string::npos) << out.substr(out.size() - 200);
}

}  // namespace
}  // namespace bench
