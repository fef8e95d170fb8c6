// The idle-loop fast-forward changes nothing a person can see: each lab sequence below runs
// through expe-bench with and without --no-skip, and the printed report, the JSON events
// and final state, the VCD, the current CSV and the firmware's line coverage are the same
// bytes. (Standard error is not
// compared: a paced run says there how late a slow host made it.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_path.h"

namespace {

const std::string kBench = std::string(FW_DIR) + "/../bin/expe-bench";
std::string image(const char* name) { return std::string(FW_DIR) + "/" + name + ".elf"; }

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Outputs {
  int status;
  std::string report, json, vcd, csv, coverage;
};

// `dumps`: with a waveform and line coverage (the skip of loops that repeat a device
// exchange is off then: without them, the runs below show it).
Outputs run(const std::string& args, bool dumps = true) {
  const std::string p = bench::test::unique_temp_path("skip-equivalence");
  const std::string files = dumps ? " --vcd " + p + ".vcd --coverage " + p + ".info" : "";
  const std::string cmd = kBench + " " + args + " --json " + p + ".json" + files + " --current " + p + ".csv > " +
                          p + ".txt 2> " + p + ".err < /dev/null";
  const int rc = std::system(cmd.c_str());
  return {WEXITSTATUS(rc), slurp(p + ".txt"), slurp(p + ".json"), slurp(p + ".vcd"), slurp(p + ".csv"),
          slurp(p + ".info")};
}

struct Case {
  const char* name;  // what the sequence shows, as a test name
  std::string args;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.args; }

class SkipEquivalence : public testing::TestWithParam<Case> {};

TEST_P(SkipEquivalence, SameOutputsWithAndWithoutTheSkip) {
  const Case& c = GetParam();
  const Outputs skip = run(c.args);
  const Outputs every = run(c.args + " --no-skip");
  EXPECT_EQ(skip.status, every.status);
  ASSERT_FALSE(skip.json.empty()) << skip.report;
  // Compared as booleans: a difference in a megabyte dump helps nobody; the files stay
  // reproducible with the command line.
  EXPECT_TRUE(skip.report == every.report) << "printed report differs\n" << skip.report << "\n---\n" << every.report;
  EXPECT_TRUE(skip.json == every.json) << "JSON differs: expe-bench " << c.args;
  EXPECT_TRUE(skip.vcd == every.vcd) << "VCD differs: expe-bench " << c.args;
  EXPECT_TRUE(skip.csv == every.csv) << "current CSV differs: expe-bench " << c.args;
  ASSERT_FALSE(skip.coverage.empty());
  EXPECT_TRUE(skip.coverage == every.coverage) << "line coverage differs: expe-bench " << c.args;
}

// The same without the waveform and coverage, where polls of the transceiver are counted
// rather than run.
class PollSkipEquivalence : public testing::TestWithParam<Case> {};

TEST_P(PollSkipEquivalence, SameOutputsWithAndWithoutTheSkip) {
  const Case& c = GetParam();
  const Outputs skip = run(c.args, false);
  const Outputs every = run(c.args + " --no-skip", false);
  EXPECT_EQ(skip.status, every.status);
  ASSERT_FALSE(skip.json.empty()) << skip.report;
  EXPECT_TRUE(skip.report == every.report) << "printed report differs\n" << skip.report << "\n---\n" << every.report;
  EXPECT_TRUE(skip.json == every.json) << "JSON differs: expe-bench " << c.args;
  EXPECT_TRUE(skip.csv == every.csv) << "current CSV differs: expe-bench " << c.args;
}

const std::string kTxrx = image("expe_txrx"), kNotxrx = image("expe_notxrx");
// USART2 set up at the reset clock: the console runs at a wrong rate.
const std::string kWrongRate = std::string(FW_TEST_DIR) + "/mistake_usart_before_clock.elf";

INSTANTIATE_TEST_SUITE_P(
    LabSequences, SkipEquivalence,
    testing::Values(
        Case{"TourEveryExperimentAndTheConsole", "tour " + kTxrx},
        Case{"Experiment1At80MHzThenSleep", "run " + kTxrx + " --warm --bkp0 1 --for 4s --press 2.5s"},
        Case{"Experiment2Calibrating", "run " + kTxrx + " --warm --bkp0 2 --for 4s --press 2.5s"},
        Case{"Experiment4NoStation", "run " + kTxrx + " --warm --bkp0 4 --for 5s --press 2.2s --no-station"},
        Case{"Experiment8ThroughShutdown", "run " + kTxrx + " --warm --bkp0 8 --for 12s --press 2.5s"},
        Case{"ColdStartResetAndPowerCut", "run " + kTxrx + " --for 6s --reset 2.1s --power-cut 4.3s"},
        Case{"ResetWithTheButtonHeld", "run " + kNotxrx + " --warm --bkp0 3 --for 5s --reset-held 1.5s --press 3.7s"},
        Case{"NoTransceiverMisoHigh", "run " + kTxrx + " --warm --bkp0 1 --for 3s --no-transceiver"},
        Case{"NoTransceiverMisoLow", "run " + kTxrx + " --warm --bkp0 3 --for 3s --no-transceiver=low"},
        Case{"PacedToTheWallClock", "run " + kTxrx + " --warm --bkp0 1 --for 400ms --realtime"},
        // Experiment 1 after a press at 2.5 s sends at about 3.990 s and 5.981 s, each
        // transmission polling STATUS for some 2 ms: cut into by a reset and a power cut.
        Case{"ResetDuringATransmission", "run " + kTxrx + " --warm --bkp0 1 --for 4.5s --press 2.5s --reset 3.991s"},
        Case{"PowerCutDuringATransmission",
             "run " + kTxrx + " --warm --bkp0 1 --for 7s --press 2.5s --power-cut 5.9815s"},
        Case{"LossyAirWithRetries", "run " + kTxrx + " --warm --bkp0 1 --for 6s --press 2.5s --loss 0.6 --seed 5"},
        Case{"ConsoleAtAWrongRate", "run " + kWrongRate + " --warm --bkp0 1 --for 5s --press 2.5s"},
        // The console prints each transmission's line from about 1.8 ms after it: a reset
        // and a power cut in the middle of a character, and the console on a pty.
        Case{"ResetMidCharacter", "run " + kTxrx + " --warm --bkp0 1 --for 4.5s --press 2.5s --reset 3.99205s"},
        Case{"PowerCutMidCharacter", "run " + kTxrx + " --warm --bkp0 1 --for 7s --press 2.5s --power-cut 5.9832s"},
        Case{"ConsoleOnAPty", "run " + kTxrx + " --warm --bkp0 1 --for 2.5s --press 1.5s --uart pty"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

std::string mistake(const char* name) { return std::string(FW_TEST_DIR) + "/" + name + ".elf"; }

INSTANTIATE_TEST_SUITE_P(
    Polls, PollSkipEquivalence,
    testing::Values(
        Case{"Tour", "tour " + kTxrx},
        Case{"NoTransceiverMisoHigh", "run " + kTxrx + " --warm --bkp0 1 --for 4s --press 2.5s --no-transceiver"},
        Case{"NoTransceiverMisoLow", "run " + kTxrx + " --warm --bkp0 3 --for 3s --no-transceiver=low"},
        Case{"ResetDuringATransmission", "run " + kTxrx + " --warm --bkp0 1 --for 4.5s --press 2.5s --reset 3.991s"},
        Case{"PowerCutDuringATransmission",
             "run " + kTxrx + " --warm --bkp0 1 --for 7s --press 2.5s --power-cut 5.9815s"},
        Case{"ResetDuringAnUnansweredPoll", "run " + kTxrx + " --warm --bkp0 3 --for 3s --no-transceiver=low --reset 1.7s"},
        Case{"LossyAirWithRetries", "run " + kTxrx + " --warm --bkp0 1 --for 6s --press 2.5s --loss 0.6 --seed 5"},
        // Mistakes that leave the transceiver unanswered: every poll runs its budget.
        Case{"SpiAtTheWrongAlternateFunction", "run " + mistake("mistake_spi_af6") + " --warm --bkp0 1 --for 5s --press 2.5s"},
        Case{"SpiLsbFirst", "run " + mistake("mistake_spi_lsb_first") + " --warm --bkp0 1 --for 5s --press 2.5s"},
        Case{"SpiTooFast", "run " + mistake("mistake_spi_too_fast") + " --warm --bkp0 1 --for 5s --press 2.5s"},
        Case{"CePulsedTooShort", "run " + mistake("mistake_ce_pulse_short") + " --warm --bkp0 1 --for 5s --press 2.5s"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
