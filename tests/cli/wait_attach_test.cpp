// The console on a pseudo-terminal by a stable name, with the board held in reset until
// a terminal opens it: the start-up line is there for the terminal, as on the real port
// when the terminal program was started first.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/run_bench.h"

namespace {

namespace fs = std::filesystem;
using bench::test::kBenchCommand;
using bench::test::unique_temp_path;

TEST(WaitAttach, TheTerminalOpenedThroughTheLinkSeesTheStartUpLine) {
  const std::string link = unique_temp_path("console");
  const std::string err = unique_temp_path("stderr.txt");
  FILE* bench = popen((kBenchCommand + " run " + FW_DIR + "/expe_txrx.elf --for 2.5s --uart pty:" + link +
                       " --wait-attach > /dev/null 2> " + err)
                          .c_str(),
                      "r");
  ASSERT_NE(bench, nullptr);

  // The board waits (for as long as it takes) while the terminal program starts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(link) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int fd = open(link.c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(fd, 0) << link << " never came";

  std::string text;
  for (;;) {  // until the bench closes its side at the end of the run
    pollfd p{fd, POLLIN, 10'000};
    if (poll(&p, 1, 10'000) <= 0) break;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  EXPECT_EQ(WEXITSTATUS(pclose(bench)), 0) << bench::test::read_file(err);
  EXPECT_EQ(text.rfind("The transceiver nRF24L01 is on-line.\r\n", 0), 0u) << text;
  EXPECT_NE(bench::test::read_file(err).find("held in reset until a terminal opens"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link outlived the run";
}

}  // namespace
