// Scenario expectations from the command line: a failed one ends the run with status 1
// and its expected and measured values, a fault still ends it with 3, and --junit writes
// one test suite per scenario file with one test case per expectation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "support/temp_path.h"

namespace {

using bench::test::unique_temp_path;

// The program is found relative to the firmware folder, so the two build folders must keep their
// places: bin is a sibling of FW_DIR.
const std::string kBench = std::string(FW_DIR) + "/../bin/expe-bench";
const std::string kNotxrx = std::string(FW_DIR) + "/expe_notxrx.elf";
const std::string kFault = std::string(CPU_FIXTURE_DIR) + "/fault.elf";

// Returns the whole file, or an empty string when it cannot be opened, so a report that was never
// written shows up as a failed comparison or a JSON parse error in the test.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// What one run leaves behind: its exit status and the full text of both output streams.
struct Result {
  int status;
  std::string out, err;
};

// Runs the program through the shell with each stream sent to its own fresh file. The files are
// read only after std::system returns, so the text is complete. The shell splits args, which lets
// one string carry several files and options.
Result bench(const std::string& args) {
  const std::string out = unique_temp_path("out"), err = unique_temp_path("err");
  const int rc = std::system((kBench + " " + args + " > " + out + " 2> " + err).c_str());
  return {WEXITSTATUS(rc), slurp(out), slurp(err)};
}

// A scenario file of the test's own: the image, a short run, and `expects`.
std::string lab(const std::string& name, const std::string& image, const std::string& expects) {
  const std::string path = unique_temp_path(name + ".toml");
  std::ofstream(path) << "image = \"" << image << "\"\nduration = \"4.5s\"\n" << expects;
  return path;
}

// Experiment 1 from a cold start: the LED flashes 50 ms at 4 s.
const std::string kGood = R"(
[[expect]]
name = "first flash"
pin = "PB13"
pulse = "50ms"
tolerance = "2%"

[[expect]]
guest_errors = 0
)";
// Asks for 150 ms where experiment 1 flashes for 50 ms, so it fails on purpose. It sets no
// tolerance, and the messages below show the 1% then applied. The string opens with a line break,
// which counts as a line wherever it is appended.
const std::string kBad = R"(
[[expect]]
name = "a flash of experiment 3"
pin = "PB13"
pulse = "150ms"
)";

TEST(ExpectationsCli, AFailedExpectationEndsWithStatusOneAndSaysWhatItMeasured) {
  const Result good = bench("scenario " + lab("good", kNotxrx, kGood));
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find("2 passed, 0 failed"), std::string::npos) << good.out;

  const std::string bad_file = lab("bad", kNotxrx, kGood + kBad);
  const Result bad = bench("scenario " + bad_file);
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_NE(bad.out.find("FAIL  " + bad_file + ":13  a flash of experiment 3\n"
                         "        expected: every high pulse of PB13 150 ms ± 1% over the whole run\n"
                         "        measured: 1 pulse from 49.7"),
            std::string::npos)
      << bad.out;

  // The JSON report holds the same results.
  const std::string json = unique_temp_path("bad.json");
  EXPECT_EQ(bench("scenario " + bad_file + " --json " + json).status, 1);
  const auto results = nlohmann::json::parse(slurp(json))["expectations"];
  // Results keep the order of the file: 0 and 1 come from kGood, 2 from kBad.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2]["name"], "a flash of experiment 3");
  EXPECT_EQ(results[2]["line"], 13);
  EXPECT_EQ(results[2]["passed"], false);
  // One failed expectation leaves the verdict on the others alone.
  EXPECT_EQ(results[1]["passed"], true);

  // A firmware that faults ends with 3 whatever its expectations say.
  const Result fault = bench("scenario " + lab("fault", kFault, kBad));
  // kBad would give status 1 on its own; the fault takes precedence.
  EXPECT_EQ(fault.status, 3) << fault.err;
}

TEST(ExpectationsCli, JUnitHasASuitePerFileAndACasePerExpectation) {
  const std::string good = lab("good", kNotxrx, kGood), bad = lab("bad", kNotxrx, kBad),
                    fault = lab("fault", kFault, kBad), junit = unique_temp_path("results.xml");
  const Result r = bench("scenario " + good + " " + bad + " " + fault + " --junit " + junit);
  EXPECT_EQ(r.status, 3) << "a fault in any file wins over a failed expectation";

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(junit.c_str())) << slurp(junit);
  const auto suites = doc.child("testsuites");
  // The faulted run adds a test case for itself beside its expectation, so the sum is 2 + 1 + 2 =
  // 5.
  EXPECT_EQ(suites.attribute("tests").as_int(), 5) << "two, one, and the faulted run with its one";
  // kBad fails twice, once in the bad file and once in the faulted one; the fault itself is
  // counted as an error, not a failure.
  EXPECT_EQ(suites.attribute("failures").as_int(), 2);
  EXPECT_EQ(suites.attribute("errors").as_int(), 1);
  const struct {
    std::string file;
    int tests, failures, errors;
  } expected[] = {{good, 2, 0, 0}, {bad, 1, 1, 0}, {fault, 2, 1, 1}};
  // Walks the suites side by side with the table, so they must appear in the order of the files on
  // the command line.
  auto suite = suites.child("testsuite");
  for (const auto& e : expected) {
    ASSERT_TRUE(suite) << e.file;
    EXPECT_EQ(suite.attribute("name").as_string(), e.file);
    EXPECT_EQ(suite.attribute("tests").as_int(), e.tests) << e.file;
    EXPECT_EQ(suite.attribute("failures").as_int(), e.failures) << e.file;
    EXPECT_EQ(suite.attribute("errors").as_int(), e.errors) << e.file;
    suite = suite.next_sibling("testsuite");
  }
  // In pugixml a lookup that finds nothing gives an empty handle, and its attributes read as "" or
  // 0. A missing suite or case therefore fails the comparisons below instead of crashing the
  // chain.
  const auto failed = suites.find_child_by_attribute("testsuite", "name", bad.c_str()).child("testcase");
  EXPECT_STREQ(failed.attribute("name").as_string(), "a flash of experiment 3");
  EXPECT_EQ(failed.attribute("line").as_int(), 4);
  const std::string message = failed.child("failure").attribute("message").as_string();
  // rfind with position 0 matches only at the start, so the message must begin with this text
  // while the measured length after it stays free.
  EXPECT_EQ(message.rfind("expected every high pulse of PB13 150 ms ± 1% over the whole run; measured 1 pulse from", 0), 0u)
      << message;
  // child takes the first test case, so the case for the run itself must come before those of its
  // expectations.
  const auto error = suites.find_child_by_attribute("testsuite", "name", fault.c_str()).child("testcase").child("error");
  EXPECT_NE(std::string(error.attribute("message").as_string()).find("the firmware faulted"), std::string::npos);
}

TEST(ExpectationsCli, TheJUnitPathAndEveryFileAreCheckedBeforeAnyRun) {
  const std::string good = lab("good", kNotxrx, kGood);
  const Result unwritable = bench("scenario " + good + " --junit /no/such/folder/results.xml");
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_NE(unwritable.err.find("cannot open /no/such/folder/results.xml"), std::string::npos) << unwritable.err;
  // A finished run prints its results on standard output, so empty output shows that none took
  // place.
  EXPECT_EQ(unwritable.out, "") << "the run started";

  const std::string broken = lab("broken", kNotxrx, "[[expect]]\nmode = 'nap'\n");
  // The valid file comes first on purpose: if files were read one at a time, its output would
  // appear before the second was refused.
  const Result bad_file = bench("scenario " + good + " " + broken);
  EXPECT_EQ(bad_file.status, 2);
  EXPECT_NE(bad_file.err.find(broken + ":4: unknown mode 'nap'"), std::string::npos) << bad_file.err;
  EXPECT_EQ(bad_file.out, "") << "the first file ran before the second was read";

  const Result no_variable = bench("scenario " + lab("var", kNotxrx, "[[expect]]\nvariable = 'nope'\nvalue = 1\n"));
  EXPECT_EQ(no_variable.status, 2);
  // Here the reported line is 3, the table header, and the message also names the image that was
  // searched.
  EXPECT_NE(no_variable.err.find(":3: no variable 'nope' in " + kNotxrx), std::string::npos) << no_variable.err;

  // Naming the same file twice still counts as two scenarios, which --json does not accept.
  const Result two_with_json = bench("scenario " + good + " " + good + " --json " + unique_temp_path("j.json"));
  EXPECT_EQ(two_with_json.status, 2);
  EXPECT_NE(two_with_json.err.find("take one scenario file"), std::string::npos) << two_with_json.err;
}

}  // namespace
