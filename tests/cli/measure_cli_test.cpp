// Current measurement windows from the command line: the summary and the JSON agree with
// the current events of the same run integrated on their own, and windows that cannot be
// measured are refused before the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/run_bench.h"

namespace {

using bench::test::BenchResult;
using bench::test::run_bench;

const std::string kTxrx = std::string(FW_DIR) + "/expe_txrx.elf";

std::string scratch(const std::string& name) { return bench::test::unique_temp_path(name); }

// Charge of the run's current events over [t0, t1), in coulombs, from the JSON alone, and
// how far it may lie from the bench's own figure: the JSON gives each event's time in
// whole nanoseconds (the bench keeps picoseconds), so each step of the current inside the
// window may move the charge by up to its height times 1 ns. The currents are written
// with every digit of a double.
struct Charge {
  double coulombs = 0;
  double uncertainty = 0;
};

Charge charge_from_events(const nlohmann::json& events, double t0, double t1) {
  Charge c;
  double t = 0, amps = 0;
  for (const auto& e : events) {
    if (e["kind"] != "current") continue;
    const double te = e["t_ns"].get<double>() * 1e-9;
    c.coulombs += amps * std::max(0.0, std::min(te, t1) - std::max(t, t0));
    const double next = e["chip_a"].get<double>() + e["transceiver_a"].get<double>() + e["led_a"].get<double>();
    if (te >= t0 - 1e-9 && te <= t1 + 1e-9) c.uncertainty += std::fabs(next - amps) * 1e-9;
    t = te;
    amps = next;
  }
  c.coulombs += amps * std::max(0.0, t1 - std::max(t, t0));
  c.uncertainty += 1e-12 * c.coulombs;  // the sums' own rounding
  return c;
}

TEST(MeasureCli, WindowsOfExperimentSixAgreeWithTheCurrentEvents) {
  // Experiment 6: waiting in Sleep between ticks, the press at 5 s, Stop 1 for 8 s.
  const std::string json = scratch("run.json");
  const BenchResult r = run_bench("run " + kTxrx + " --warm --bkp0 6 --press 5s --for 14s --measure 2s..5s --measure 5.1s..12.9s" +
                         " --battery 220 --json " + json);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Window 2s..5s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Average current per chip mode"), std::string::npos) << r.out;
  std::ifstream f(json);
  const auto j = nlohmann::json::parse(f);
  const auto& w = j["measurements"]["windows"];
  ASSERT_EQ(w.size(), 2u);
  const struct {
    double from, to;
  } spans[] = {{2, 5}, {5.1, 12.9}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("window " + std::to_string(spans[i].from) + " s to " + std::to_string(spans[i].to) + " s");
    const Charge q = charge_from_events(j["events"], spans[i].from, spans[i].to);
    const double span = spans[i].to - spans[i].from;
    EXPECT_NEAR(w[i]["charge_c"]["total"].get<double>(), q.coulombs, q.uncertainty) << "coulombs";
    EXPECT_NEAR(w[i]["average_a"]["total"].get<double>(), q.coulombs / span, q.uncertainty / span) << "amperes";
    EXPECT_NEAR(w[i]["energy_j"].get<double>(), 3.0 * q.coulombs, 3.0 * q.uncertainty) << "joules at 3 V";
  }
  EXPECT_NEAR(w[1]["mode_share"]["stop1"].get<double>(), 1.0, 1e-12);
  EXPECT_GT(w[0]["mode_share"]["sleep"].get<double>(), 0.95);
  EXPECT_GT(w[0]["maximum_a"]["transceiver"].get<double>(), 10e-3) << "the frame at 4 s";
  EXPECT_GT(w[1]["battery_life_h"].get<double>(), 220e-3 / 10e-6) << "Stop 1 draws well under 10 uA";
  std::set<std::string> modes;
  for (const auto& m : j["measurements"]["modes"]) modes.insert(m["mode"]);
  EXPECT_EQ(modes, (std::set<std::string>{"run", "sleep", "stop1"}));
}

TEST(MeasureCli, WindowsThatCannotBeMeasuredAreRefusedBeforeTheRun) {
  const struct {
    std::string args;
    const char* says;
  } cases[] = {
      {"run " + kTxrx + " --for 3s --measure 2s..1s", "ends before it starts"},
      {"run " + kTxrx + " --for 3s --measure 2s-3s", "expected FROM..TO"},
      {"run " + kTxrx + " --for 3s --measure 1s..4s", "past the end of the run"},
      {"run " + kTxrx + " --for 3s --measure 3s..end", "past the end of the run"},
      {"run " + kTxrx + " --for 3s --measure 1s..end --battery 0", "--battery"},
  };
  for (const auto& c : cases) {
    const BenchResult r = run_bench(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
  }
}

}  // namespace
