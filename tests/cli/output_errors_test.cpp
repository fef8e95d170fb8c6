// An output that cannot be written is an error, not a short file: the path, the reason
// and exit status 2, whichever output it is.
#include <gtest/gtest.h>

#include <string>

#include "support/run_bench.h"

namespace {

using bench::test::BenchResult;
using bench::test::run_bench;

TEST(OutputErrors, AFullDiskOrAnUnwritableFileExitsTwoWithThePathAndTheReason) {
  const std::string run = "run " + std::string(FW_DIR) + "/expe_txrx.elf --for 1s";
  const struct {
    std::string args, stdout_to;
    const char* says;
  } cases[] = {
      {" --json /dev/full", "/dev/null", "/dev/full: No space left on device"},
      {" --vcd /dev/full", "/dev/null", "/dev/full: No space left on device"},
      {" --current /dev/full", "/dev/null", "/dev/full: No space left on device"},
      {" --plot /dev/full", "/dev/null", "/dev/full: No space left on device"},
      {" --json /no/such/folder/run.json", "/dev/null", "/no/such/folder/run.json"},
      {"", "/dev/full", "timeline: No space left on device"},
      {" --json -", "/dev/full", "JSON report to standard output"},
  };
  for (const auto& c : cases) {
    const BenchResult r = run_bench(run + c.args, c.stdout_to);
    EXPECT_EQ(r.status, 2) << c.args << " > " << c.stdout_to << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << " > " << c.stdout_to << "\n" << r.err;
  }
}

}  // namespace
