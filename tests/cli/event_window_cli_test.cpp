// --measure over windows tied to events, on experiment 6: each LED period while waiting,
// and the stay in Stop 1 after the press, measured per occurrence and together.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/run_bench.h"

namespace {

using bench::test::read_file;
using bench::test::run_bench;

TEST(EventWindowCli, LedPeriodsAndTheStopStayOfExperimentSix) {
  const std::string json = bench::test::unique_temp_path("run.json");
  const auto r = run_bench("run " + std::string(FW_DIR) + "/expe_txrx.elf --warm --bkp0 6 --press 9s --for 18s"
                           " --measure PB13:rise..PB13:rise --measure stop1 --measure PB13:rise#2..+300ms --json " + json);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Window PB13:rise..PB13:rise: 3 occurrences (and 1 cut off by the end of the run)"),
            std::string::npos)
      << r.out;
  const auto windows = nlohmann::json::parse(read_file(json))["measurements"]["event_windows"];
  ASSERT_EQ(windows.size(), 3u);
  const auto& periods = windows[0];
  // Flashes at 2, 4, 6 and 8 s; the next one after the Stop, past the end of the run.
  EXPECT_EQ(periods["count"], 3);
  EXPECT_NEAR(periods["length_s"]["min"].get<double>(), 2.0012, 1e-3) << "s, a period while waiting";
  EXPECT_NEAR(periods["charge_c"]["min"].get<double>() * 3.0, 6125e-6, 0.01 * 6125e-6) << "J, as the tour's energy/2s";
  const auto& stop = windows[1];
  EXPECT_EQ(stop["count"], 1);
  EXPECT_NEAR(stop["length_s"]["mean"].get<double>(), 7.995, 0.01) << "s";
  EXPECT_NEAR(stop["average_a_total"].get<double>(), 5.9e-6, 1e-8) << "A: the chip in Stop 1 and the transceiver powered down";
  const auto& flash = windows[2];
  EXPECT_EQ(flash["count"], 1);
  EXPECT_NEAR(flash["average_a_total"].get<double>(), 2.0e-3 + 0.9e-3, 0.2e-3) << "A: LED lit, the chip mostly asleep";
}

}  // namespace
