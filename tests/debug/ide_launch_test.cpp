// The README's launch configuration for an IDE debugger extension (an external GDB server
// on localhost), read from the README itself and sent as the extension sends it: connect
// in extended mode, the launch commands, run to the entry point; then a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "debug/gdb_session.h"

namespace {

using namespace gdbtest;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The first ```json block of the README that configures the extension.
nlohmann::json readme_launch_configuration() {
  std::ifstream in(std::string(SOURCE_DIR) + "/README.md");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  for (std::size_t at = text.find("```json\n"); at != std::string::npos; at = text.find("```json\n", at + 1)) {
    const std::size_t begin = at + 8, end = text.find("```", begin);
    const std::string block = text.substr(begin, end - begin);
    if (has(block, "\"servertype\": \"external\"")) return nlohmann::json::parse(block)["configurations"][0];
  }
  return {};
}

TEST(IdeLaunch, TheReadmeConfigurationLoadsResetsRunsToMainAndRestarts) {
  const nlohmann::json config = readme_launch_configuration();
  ASSERT_TRUE(config.is_object()) << "no launch configuration with an external server in README.md";
  const std::string elf = image("expe_txrx");
  BenchProcess bench({"run", elf, "--gdb", "0", "--gdb-wait", "--for", "10s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();

  std::string target = config["gdbTarget"];
  target = target.substr(0, target.find(':') + 1) + std::to_string(bench.port());
  std::vector<std::string> commands{"target extended-remote " + target};
  for (const auto& c : config["overrideLaunchCommands"]) commands.push_back(c);
  const std::string entry = config["runToEntryPoint"];
  commands.insert(commands.end(), {"tbreak " + entry, "continue"});
  for (const auto& c : config["overrideRestartCommands"]) commands.push_back(c);
  commands.insert(commands.end(), {"tbreak " + entry, "continue", "detach"});

  std::string cmd = "timeout 120 " + std::string(config["gdbPath"]) + " -nx -batch -ex 'set confirm off'";
  for (const auto& c : commands) cmd += " -ex '" + c + "'";
  const std::string out = run_command(cmd + " " + elf + " 2>&1");
  EXPECT_TRUE(has(out, "Loading section .isr_vector")) << out;
  EXPECT_TRUE(has(out, "Transfer rate:")) << out;
  EXPECT_TRUE(has(out, "the core is halted at its reset vector")) << out;
  EXPECT_TRUE(has(out, "Temporary breakpoint 1, main ()")) << out;
  EXPECT_TRUE(has(out, "Temporary breakpoint 2, main ()")) << out;
  for (const char* wrong : {"unknown monitor command", "Protocol error", "Remote connection closed", "failed"})
    EXPECT_FALSE(has(out, wrong)) << wrong << "\n" << out;
  EXPECT_EQ(bench.wait(), 0) << bench.stderr_text();
}

}  // namespace
