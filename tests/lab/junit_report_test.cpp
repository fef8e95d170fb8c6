// The JUnit report stays well-formed XML whatever the names hold, and a batch that stopped
// early says, for each file it did not run, why.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "lab/expectation_report.h"

namespace bench {
namespace {

// Builds ScenarioResults by hand, passes them to write_junit and reads the text back with pugixml,
// so output that is not well-formed fails at the parse, before its attributes are compared. One
// test runs a table of awkward names through a single passed result; the other writes three runs
// together, two of them with a run_error and no results.
TEST(JUnitReport, CharactersXmlForbidsAreReplacedAndTheRestKept) {
  const struct {
    std::string name, written;
  } cases[] = {
      {"flash \xEF\xBF\xBE twice", "flash ? twice"},   // U+FFFE
      {"end \xEF\xBF\xBF", "end ?"},                   // U+FFFF
      {"bell \x07 and nul", "bell ? and nul"},
      {"half \xE2\x82", "half ??"},                     // a sequence cut short
      {"surrogate \xED\xA0\x80", "surrogate ?"},        // U+D800, never a character
      {"long \xC0\xAF", "long ??"},                     // '/' in two bytes
      {"kept: µA, 温度, \xF0\x9F\x94\x8B, <&>", "kept: µA, 温度, \xF0\x9F\x94\x8B, <&>"},
  };
  for (const auto& c : cases) {
    ScenarioResults run;
    run.file = "lab.toml";
    run.results.push_back({});
    run.results.back().name = c.name;
    run.results.back().passed = true;
    std::ostringstream out;
    write_junit({run}, out);
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_string(out.str().c_str());
    ASSERT_TRUE(parsed) << parsed.description() << "\n" << out.str();
    // pugixml has undone the escaping by now, so "<&>" is compared as plain text.
    EXPECT_EQ(doc.child("testsuites").child("testsuite").child("testcase").attribute("name").as_string(), c.written);
  }
}

TEST(JUnitReport, AFileNotRunSaysWhy) {
  ScenarioResults ran, stopped, not_run;
  ran.file = "one.toml";
  ran.results.push_back({});
  ran.results.back().name = "first flash";
  ran.results.back().passed = true;
  stopped.file = "two.toml";
  stopped.run_error = "cannot write /full/disk/run.json: No space left on device";
  not_run.file = "three.toml";
  not_run.run_error = "not run: the batch stopped at two.toml: cannot write /full/disk/run.json";
  std::ostringstream out;
  write_junit({ran, stopped, not_run}, out);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(out.str().c_str())) << out.str();
  const auto suites = doc.child("testsuites");
  // Only the first run has a result, so a total of 3 means that each run_error is written as a
  // test case of its own.
  EXPECT_EQ(suites.attribute("tests").as_int(), 3);
  EXPECT_EQ(suites.attribute("errors").as_int(), 2);
  const auto three = suites.find_child_by_attribute("testsuite", "name", "three.toml");
  EXPECT_STREQ(three.child("testcase").child("error").attribute("message").as_string(), not_run.run_error.c_str());
}

}  // namespace
}  // namespace bench
