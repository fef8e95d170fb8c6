// The exit statuses of expe-bench, the same for every subcommand: 0 success, 2 bad usage,
// input or output, 3 a firmware that faulted or locked up or a strict stop; outputs are
// checked before the run, and `--json -` leaves standard output to the JSON alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/run_bench.h"

namespace {

const std::string kNotxrx = std::string(FW_DIR) + "/expe_notxrx.elf";
const std::string kFault = std::string(CPU_FIXTURE_DIR) + "/fault.elf";

using bench::test::BenchResult;
using bench::test::run_bench;

std::string temp(const std::string& name) { return bench::test::unique_temp_path(name); }

TEST(ExitStatus, OneStatusPerKindOfEndForEverySubcommand) {
  const std::string lab = temp("fault.toml");
  std::ofstream(lab) << "image = \"" << kFault << "\"\nduration = \"100ms\"\n";
  const struct {
    std::string args;
    int status;
    const char* says;  // on standard error
  } cases[] = {
      {"run " + kNotxrx + " --for 100ms", 0, ""},
      {"run " + kNotxrx + " --for 0s", 2, "--for must be longer than 0"},
      {"run " + kNotxrx + " --bogus", 2, "--bogus"},
      {"tour " + kNotxrx + " --seed -1", 2, "--seed"},
      {"scenario /dev/zero", 2, "not a regular file"},
      {"run /dev/zero", 2, "not a regular file"},
      // A fault ends the run with 3 even when the run goes on past it (no --strict).
      {"run " + kFault + " --for 100ms", 3, "the firmware faulted: bus fault"},
      {"run " + kFault + " --for 100ms --strict", 3, "run stopped"},
      {"scenario " + lab, 3, "the firmware faulted"},
      {"tour " + kFault + " --wait 4.5s", 3, "the firmware faulted"},
  };
  for (const auto& c : cases) {
    const BenchResult r = run_bench(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
  }
  std::remove(lab.c_str());
}

TEST(ExitStatus, AnOutputThatCannotBeWrittenStopsBeforeTheRun) {
  const std::string json = temp("kept.json");
  for (const char* option : {"--json", "--vcd", "--current", "--plot"}) {
    const BenchResult r = run_bench("run " + kNotxrx + " --for 60s " + option + " /no/such/folder/out");
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_NE(r.err.find("cannot open /no/such/folder/out: No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << option << ": the run started";
  }
  const BenchResult same = run_bench("run " + kNotxrx + " --for 1s --json " + json + " --plot " + json);
  EXPECT_EQ(same.status, 2);
  EXPECT_NE(same.err.find("two outputs would write the same file"), std::string::npos) << same.err;
}

TEST(ExitStatus, JsonOnStandardOutputAndTheReportOnStandardError) {
  for (const std::string& args : {"run " + kNotxrx + " --for 300ms --json -", "tour " + kNotxrx + " --wait 4.5s --json -"}) {
    const BenchResult r = run_bench(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);  // throws if anything else is on stdout
    EXPECT_EQ(j["events"][0]["kind"], "reset") << args;
    EXPECT_TRUE(j["final"].contains("backup")) << args;
    EXPECT_FALSE(r.err.empty()) << args << ": the timeline or the tour table goes to stderr";
  }
}

}  // namespace
