// The charge of a run attributed to code, on the real images: it adds up to the run's
// total, goes where the cause is known (the Stop entry after a press, the main loop while
// waiting), is the same with and without the idle-loop fast-forward, and callgrind's own
// tool reads the file the command line writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "lab/profile_recorder.h"
#include "power/energy_profile.h"
#include "support/bench_session.h"
#include "support/temp_path.h"

namespace {

using namespace bench;
using bench::test::image;
using bench::test::Session;

double microcoulombs(CodeCost::Wide q) { return coulombs(q) * 1e6; }

// Charge by function (self and with calls), in coulombs, at the recorder's last finish.
struct Charges {
  std::map<std::string, double> self, inclusive, chip_inclusive, transceiver_inclusive;
  double total = 0, chip = 0, transceiver = 0;
};
Charges charges(const Machine& m, const ProfileRecorder& r) {
  Charges c;
  for (const auto& f : cost_by_function(r.profile(), m.image())) {
    c.self[f.function] = coulombs(f.self.charge());
    c.inclusive[f.function] = coulombs(f.inclusive.charge());
    c.chip_inclusive[f.function] = coulombs(f.inclusive.run + f.inclusive.sleep);
    c.transceiver_inclusive[f.function] = coulombs(f.inclusive.transceiver);
  }
  const CodeCost t = r.profile().total();
  c.total = coulombs(t.charge());
  c.chip = coulombs(t.run + t.sleep);
  c.transceiver = coulombs(t.transceiver);
  return c;
}
// What a function drew between two snapshots.
double drawn(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
             const std::string& fn) {
  const auto a = after.find(fn), b = before.find(fn);
  return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
}

// Every part of the supply current goes to some code, to the picoamp-picosecond: the sum
// of the attributed charges is the integrated charge of each part, and the core's time
// adds up to the time the board was powered.
TEST(EnergyProfile, AddsUpToTheRunsCharge) {
  Session s("expe_txrx");
  ProfileRecorder recorder(s.machine());
  s.warm(6).press_in(4500 * kMs).run(16 * kSec);
  recorder.finish();
  const CodeCost total = recorder.profile().total();
  const Currents q = s.machine().current().charge(0, s.now());
  EXPECT_NEAR(coulombs(total.run + total.sleep), q.chip, q.chip * 1e-12) << "chip, C";
  EXPECT_NEAR(coulombs(total.transceiver), q.transceiver, q.transceiver * 1e-12) << "transceiver, C";
  EXPECT_NEAR(coulombs(total.led), q.led, q.led * 1e-12) << "LED, C";
  EXPECT_EQ(static_cast<Picos>(total.time), s.now()) << "ps of core time, running or asleep";
  EXPECT_EQ(total.instructions, s.machine().instructions());
  CodeCost placed;
  for (const auto& c : recorder.profile().costs()) placed += c.cost;
  EXPECT_TRUE(placed == total) << "by instruction: " << microcoulombs(placed.charge()) << " uC, in total "
                               << microcoulombs(total.charge()) << " uC";
}

// Experiment 6: after the press the chip spends 8 s in Stop 1, entered by
// stop_until_wakeup; while waiting in experiment 1 the chip runs the main loop at 80 MHz.
// Inlined functions count as functions of their own, called from the line they sit in.
TEST(EnergyProfile, ChargeGoesToTheCodeThatCausedIt) {
  {
    Session s("expe_txrx");
    ProfileRecorder recorder(s.machine());
    s.warm(6).press_in(4500 * kMs).run(4800 * kMs);  // the press is latched at the next tick
    recorder.finish();
    const Charges before = charges(s.machine(), recorder);
    s.run(7 * kSec);
    ASSERT_FALSE(s.low_power(4500 * kMs).empty());
    ASSERT_EQ(s.low_power(4500 * kMs).front().mode, "stop1");
    recorder.finish();
    const Charges after = charges(s.machine(), recorder);
    // The chip's charge to the Stop entry; the transceiver's, in power-down meanwhile, to
    // the tick handler that powered it down after the last frame.
    const double chip = after.chip - before.chip, transceiver = after.transceiver - before.transceiver;
    const double stop = drawn(before.chip_inclusive, after.chip_inclusive, "stop_until_wakeup(unsigned long)");
    EXPECT_GT(stop, 0.99 * chip) << "of the chip's " << chip * 1e6 << " uC after the press, to the Stop entry's stack (uC)";
    EXPECT_GT(chip, 0.8 * (after.total - before.total)) << "uC";
    const double tick = drawn(before.transceiver_inclusive, after.transceiver_inclusive, "SysTick_Handler");
    EXPECT_GT(tick, 0.99 * transceiver) << "of the transceiver's " << transceiver * 1e6 << " uC, to the tick (uC)";
  }
  {
    Session s("expe_txrx");
    ProfileRecorder recorder(s.machine());
    s.warm(1).run(2500 * kMs);
    recorder.finish();
    const Charges before = charges(s.machine(), recorder);
    s.run(1 * kSec);  // between two frames, LED dark
    recorder.finish();
    const Charges after = charges(s.machine(), recorder);
    const double all = after.total - before.total;
    EXPECT_GT(drawn(before.inclusive, after.inclusive, "main"), 0.95 * all) << "of " << all * 1e6 << " uC, to main";
    // The pass of the loop is inlined in main: a function of its own for the profile.
    EXPECT_GT(drawn(before.self, after.self, "run_loop_pass"), 0.90 * all) << "of " << all * 1e6 << " uC, to the loop";
  }
}

// The fast-forward counts the passes it skips as run, each as its last pass: every
// instruction's charge, time, count and stack are the same as without it.
TEST(EnergyProfile, TheSameWithAndWithoutTheIdleSkip) {
  std::string files[2];
  for (bool skip : {true, false}) {
    BoardConfig cfg;
    cfg.idle_skip = skip;
    Session s("expe_txrx", cfg);
    ProfileRecorder recorder(s.machine());
    s.warm(5).press_in(2500 * kMs).run(4 * kSec);
    EXPECT_EQ(s.machine().cpu().instructions_skipped() > 0, skip);
    recorder.finish();
    std::ostringstream out;
    write_callgrind(out, recorder.profile(), s.machine().image(), s.machine().lines(), "expe_txrx");
    files[skip] = out.str();
  }
  EXPECT_GT(files[0].size(), 1000u);
  EXPECT_TRUE(files[0] == files[1]);
}

TEST(EnergyProfile, TheCommandLineWritesWhatCallgrindAnnotateReads) {
  const std::string file = bench::test::unique_temp_path("run.callgrind");
  const std::string report = bench::test::unique_temp_path("report.txt");
  const std::string bench = std::string(FW_DIR) + "/../bin/expe-bench";
  ASSERT_EQ(std::system((bench + " run " + image("expe_txrx") + " --warm --bkp0 3 --press 2.5s --for 4s --energy-profile " +
                         file + " > " + report).c_str()),
            0);
  std::ifstream r(report);
  const std::string printed((std::istreambuf_iterator<char>(r)), {});
  EXPECT_NE(printed.find("Charge by function: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("  __WFI\n"), std::string::npos) << "experiment 3 sleeps after the press\n" << printed;

  if (std::system("command -v callgrind_annotate > /dev/null 2>&1") != 0) GTEST_SKIP() << "no callgrind_annotate (valgrind)";
  const std::string annotated = bench::test::unique_temp_path("annotated.txt");
  ASSERT_EQ(std::system(("callgrind_annotate " + file + " > " + annotated + " 2>&1").c_str()), 0);
  std::ifstream a(annotated);
  const std::string said((std::istreambuf_iterator<char>(a)), {});
  EXPECT_NE(said.find("Events recorded:  Charge Sleep Radio LED Time Ir"), std::string::npos) << said.substr(0, 2000);
  EXPECT_NE(said.find("PROGRAM TOTALS"), std::string::npos) << said.substr(0, 2000);
  EXPECT_NE(said.find("Core/Src/main.cpp:run_loop_pass"), std::string::npos) << said.substr(0, 3000);
  EXPECT_NE(said.find("Drivers/CMSIS/core_cm4.h:__WFI"), std::string::npos) << "an inlined function" << said.substr(0, 3000);
}

}  // namespace
