// Files of a test's own under the test temp folder. CTest runs test processes side by
// side, and other checkouts on the same machine may run the very same tests: a fixed
// name there is shared by all of them. Each process gets a fresh folder of its own
// (removed when it ends) and each call a fresh name inside it.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench::test {

class ProcessTempDir {
 public:
  ProcessTempDir() {
    std::string pattern = ::testing::TempDir() + "/expe-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder under " + ::testing::TempDir());
    path_ = pattern;
  }
  ~ProcessTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A path that no other call, process or checkout uses: "<folder>/<n>-<name>".
inline std::string unique_temp_path(const std::string& name) {
  static ProcessTempDir dir;
  static std::atomic<unsigned> n{0};
  return dir.path() + "/" + std::to_string(n++) + "-" + name;
}

}  // namespace bench::test
