// Runs the expe-bench command as a person would, keeping what it printed in files of
// this call's own, so that tests running side by side never share one.
#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_path.h"

namespace bench::test {

inline const std::string kBenchCommand = std::string(FW_DIR) + "/../bin/expe-bench";

struct BenchResult {
  int status;       // the exit status; -1 when the command did not exit normally
  std::string out;  // standard output, unless it was sent elsewhere
  std::string err;  // standard error
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// `args` as typed after the command name; `stdout_to` sends standard output to another
// path (for example /dev/full) instead of keeping it.
inline BenchResult run_bench(const std::string& args, const std::string& stdout_to = "") {
  const std::string out = stdout_to.empty() ? unique_temp_path("stdout.txt") : stdout_to;
  const std::string err = unique_temp_path("stderr.txt");
  const int rc = std::system((kBenchCommand + " " + args + " > " + out + " 2> " + err).c_str());
  const int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return {status, stdout_to.empty() ? read_file(out) : std::string(), read_file(err)};
}

}  // namespace bench::test
