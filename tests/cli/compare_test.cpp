// `expe-bench compare` on a build with a deliberate extra cost (experiment 3 waits in a
// busy loop instead of sleeping after the press): it finds the increase in that phase and
// in the function that spends it (the loop's pass, inlined in main), fails CI past the allowed increase, and passes an image
// compared with itself.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/run_bench.h"

namespace {

using bench::test::read_file;
using bench::test::run_bench;

const std::string kTxrx = std::string(FW_DIR) + "/expe_txrx.elf";
const std::string kBusy = std::string(FW_TEST_DIR) + "/mistake_busy_wait_exp3.elf";
const std::string kExp3 = std::string(SOURCE_DIR) + "/examples/scenarios/experiment3.toml";

const nlohmann::json* figure(const nlohmann::json& j, const std::string& phase, const std::string& name) {
  for (const auto& f : j["figures"])
    if (f["phase"] == phase && f["figure"] == name) return &f;
  return nullptr;
}

TEST(Compare, FindsTheExtraCostInItsPhaseAndFunction) {
  const std::string json = bench::test::unique_temp_path("compare.json");
  const auto r = run_bench("compare " + kTxrx + " " + kBusy + " --max-increase 2% --json " + json);
  EXPECT_EQ(r.status, 1) << "B draws more than 2 % over A somewhere\n" << r.out << r.err;
  const auto j = nlohmann::json::parse(read_file(json));
  ASSERT_EQ(j["worse"].size(), 1u) << j["worse"].dump();
  EXPECT_EQ(j["worse"][0]["phase"], "exp 3 acting");
  EXPECT_EQ(j["worse"][0]["figure"], "average current");
  const auto* acting = figure(j, "exp 3 acting", "average current");
  ASSERT_TRUE(acting);
  EXPECT_NEAR((*acting)["a"].get<double>(), 0.894, 0.01) << "mA, sleeping between interrupts";
  EXPECT_NEAR((*acting)["b"].get<double>(), 2.784, 0.01) << "mA, running at 24 MHz";
  const auto* sleep = figure(j, "exp 3 acting", "time in sleep");
  ASSERT_TRUE(sleep);
  EXPECT_GT((*sleep)["a"].get<double>(), 4.9) << "s";
  EXPECT_EQ((*sleep)["b"].get<double>(), 0) << "s";
  // The functions: the main loop's pass, which now spins, and the WFI it no longer sleeps in.
  ASSERT_EQ(j["functions"].size(), 2u) << j["functions"].dump();
  const auto& spin = j["functions"][0];
  EXPECT_EQ(spin["phase"], "exp 3 acting");
  EXPECT_EQ(spin["function"], "run_loop_pass");
  EXPECT_GT(spin["b_coulombs"].get<double>(), 100 * spin["a_coulombs"].get<double>());
  const auto& sleep_fn = j["functions"][1];
  EXPECT_EQ(sleep_fn["function"], "__WFI");
  EXPECT_EQ(sleep_fn["b_coulombs"].get<double>(), 0.0);
  for (const auto& f : j["functions"]) EXPECT_EQ(f["phase"], "exp 3 acting") << "no other phase changed";
  EXPECT_NE(r.out.find("exp 3 acting average current: 0.894 mA -> 2.784 mA"), std::string::npos) << r.out;
}

// A scenario or a run as `run` takes it, on both images: experiment 3 differs after the
// press, experiment 1 does not.
TEST(Compare, ScenarioRunAndSameImage) {
  struct Case {
    std::string args;
    int status;
  };
  const Case cases[] = {
      {"compare " + kTxrx + " " + kTxrx + " --max-increase 0%", 0},
      {"compare " + kTxrx + " " + kBusy + " --scenario " + kExp3 + " --max-increase 5%", 1},
      {"compare " + kTxrx + " " + kBusy + " --scenario " + kExp3 + " --max-increase 300%", 0},
      {"compare " + kTxrx + " " + kBusy + " --warm --bkp0 3 --press 2.5s --for 5s --max-increase 5%", 1},
      {"compare " + kTxrx + " " + kBusy + " --warm --bkp0 1 --press 2.5s --for 5s --max-increase 1%", 0},
      {"compare " + kTxrx + " " + kBusy + " --max-increase lots", 2},
      {"compare " + kTxrx + " " + kBusy + " --bkp0 3", 2},
      {"compare " + kTxrx + " /nonexistent.elf", 2},
  };
  for (const auto& c : cases) {
    const auto r = run_bench(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
  }
}

}  // namespace
