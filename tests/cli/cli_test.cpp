// The expe-bench command as a person uses it: bad input gets one clear message and a
// non-zero exit; the JSON report has what a script reads; the tour reports every
// experiment; a scenario file replays a lab sequence.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "support/run_bench.h"

namespace {

using bench::test::BenchResult;
using bench::test::run_bench;
using bench::test::unique_temp_path;

// Maps a bare firmware name to its file under FW_DIR, so image("expe_txrx") gives
// FW_DIR/expe_txrx.elf. Pass the name without the extension, which is added here.
std::string image(const char* name) { return std::string(FW_DIR) + "/" + name + ".elf"; }

// Runs expe-bench with `args`; standard output is thrown away.
BenchResult bench_cli(const std::string& args) { return run_bench(args, "/dev/null"); }

// Parses the whole file as one JSON document. A file that is missing or empty makes parse throw,
// which fails the calling test, so callers assert a zero exit status before they read.
nlohmann::json read_json(const std::string& path) {
  std::ifstream f(path);
  return nlohmann::json::parse(f);
}

TEST(Cli, BadInputGetsOneClearMessageAndANonZeroExit) {
  const std::string txrx = image("expe_txrx");
  // Each row pairs a command line with a fragment that standard error must contain. Keep the
  // fragments short enough to survive rewording but specific enough to show which check refused
  // the run.
  const struct {
    std::string args;
    const char* says;
  } cases[] = {
      {"run /no/such.elf", "does not exist"},
      {"run " + std::string(SOURCE_DIR) + "/README.md", "not an ELF file"},
      {"run " + std::string(FW_DIR) + "/main.o", "relocatable object"},
      {"run " + txrx + " --for 3x", "bad duration '3x'"},
      {"run " + txrx + " --loss 2", "--loss"},
      {"run " + txrx + " --cold --bkp0 3", "need a warm start"},
      {"run " + txrx + " --press 20s --for 3s", "after the end of the run"},
      {"run " + txrx + " --no-transceiver=mid", "--no-transceiver"},
      {"run " + txrx + " --frobnicate", "--frobnicate"},
      {"run " + txrx + " --uart serial", "--uart takes none, pty or pty:LINK"},
      {"run " + txrx + " --uart pty:", "--uart takes none, pty or pty:LINK"},
      {"run " + txrx + " --wait-attach", "--wait-attach needs --uart pty"},
      {"run " + txrx + " --uart pty:" + std::string(SOURCE_DIR) + "/README.md", "exists and is not a symbolic link"},
      {"run " + txrx + " --uart pty --gdb 0", "--gdb and --uart pty do not go together"},
      {"tour", "IMAGE is required"},
      {"scenario /no/such.toml", "/no/such.toml: cannot read the file (No such file or directory)"},
      {"", "subcommand"},
  };
  for (const auto& c : cases) {
    const BenchResult r = bench_cli(c.args);
    // EXPECT rather than ASSERT lets the remaining rows run after one fails, and c.args in the
    // output tells which row it was. Any non-zero status passes here.
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST(Cli, JsonReportHasTheEventsAndTheFinalState) {
  const std::string out = unique_temp_path("run.json");
  ASSERT_EQ(bench_cli("run " + image("expe_notxrx") + " --warm --bkp0 3 --for 2.5s --press 1s --json " + out).status, 0);
  const auto j = read_json(out);
  // A set drops order and repeats: the check below only asks that each kind occurs at least once,
  // and further kinds are allowed.
  std::set<std::string> kinds;
  for (const auto& e : j["events"]) {
    // Holds only for a number written as an integer; 1e9 or 1.0 would parse as a float and fail.
    ASSERT_TRUE(e["t_ns"].is_number_integer());
    kinds.insert(e["kind"]);
  }
  for (const char* k : {"reset", "pin", "mode", "clock", "current"}) EXPECT_TRUE(kinds.count(k)) << k;
  // The first event is a power-on reset even though the run was asked for with --warm.
  EXPECT_EQ(j["events"][0]["kind"], "reset");
  EXPECT_EQ(j["events"][0]["cause"], "power-on");
  // The size is asserted before indexing because j is const, and a const json array does not check
  // its bounds.
  ASSERT_EQ(j["final"]["backup"].size(), 32u);
  EXPECT_EQ(j["final"]["backup"][0], 3);
  EXPECT_EQ(j["final"]["variables"]["expe"], 3);
  // The press at 1 s leaves 1.5 s of the 2.5 s run for the firmware to act on it before the final
  // state is taken.
  EXPECT_EQ(j["final"]["variables"]["blue_mode"], 1) << "the press at 1 s, experiment 3 sleeping for good";
}

// The dump names each signal by function and pin, carries the supply current, and has a
// GTKWave save file beside it that points at it.
TEST(Cli, VcdNamesSignalsByFunctionAndPinWithASaveFileBeside) {
  const std::string vcd = unique_temp_path("run.vcd");
  ASSERT_EQ(bench_cli("run " + image("expe_txrx") + " --for 2.1s --vcd " + vcd).status, 0);
  std::ifstream dump(vcd);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
  // The space before the name and the $end after it make this a match on the whole name, so a
  // longer name that merely ends in LED_PB13 does not count.
  for (const char* name : {"BUTTON_PC13", "LED_PB13", "MONITOR_PC10", "CSN_PA4", "SCK_PA5", "MOSI_PA7", "MISO_PA6",
                           "CE_PA8", "IRQ_PB0", "TX_PA2"})
    EXPECT_NE(text.find(" " + std::string(name) + " $end"), std::string::npos) << name;
  for (const char* name : {"I_TOTAL", "I_CHIP", "I_TRANSCEIVER", "I_LED"})
    EXPECT_NE(text.find(std::string(name) + " $end"), std::string::npos) << name;
  EXPECT_NE(text.find("$var real 64 "), std::string::npos);
  // Swaps the last four characters, so the path must end in .vcd: run.vcd becomes run.gtkw in the
  // same folder.
  const std::string save_path = vcd.substr(0, vcd.size() - 4) + ".gtkw";
  std::ifstream save(save_path);
  ASSERT_TRUE(save) << save_path;
  std::string first;
  std::getline(save, first);
  // The save file must quote the dump's path exactly as it was given to --vcd.
  EXPECT_EQ(first, "[dumpfile] \"" + vcd + "\"");
}

TEST(Cli, TourReportsEveryExperimentAndScenarioReplaysALab) {
  const std::string out = unique_temp_path("tour.json");
  ASSERT_EQ(bench_cli("tour " + image("expe_notxrx") + " --json " + out).status, 0);
  const auto j = read_json(out);
  ASSERT_EQ(j["rows"].size(), 8u);
  // Rows count from 0 and experiments from 1, so experiment e sits in row e - 1, and rows[5] below
  // is experiment 6.
  for (int e = 1; e <= 8; ++e) EXPECT_EQ(j["rows"][e - 1]["experiment"], e);
  EXPECT_EQ(j["rows"][5]["low_power_state"], "stop1");
  EXPECT_GT(j["board_time_s"].get<double>(), 100.0);
  EXPECT_FALSE(j["events"].empty());

  const std::string lab = unique_temp_path("lab.toml");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the bench opens it.
  std::ofstream(lab) << "image = \"" << image("expe_notxrx") << "\"\nduration = \"3s\"\n"
                     << "[start]\nkind = \"warm\"\nbackup = [7]\n[[action]]\nat = \"1s\"\ndo = \"click\"\n";
  const std::string lab_out = unique_temp_path("lab.json");
  ASSERT_EQ(bench_cli("scenario " + lab + " --json " + lab_out).status, 0);
  bool stop2 = false;
  const auto replay = read_json(lab_out);
  // The kind is tested first because only then is e["mode"] looked up; reading an absent key from
  // a const json object is undefined. The |= keeps an earlier match when later events do not
  // match.
  for (const auto& e : replay["events"]) stop2 |= e["kind"] == "mode" && e["mode"] == "stop2";
  EXPECT_TRUE(stop2);

  std::ofstream(lab) << "image = \"x.elf\"\n[start]\nkind = \"tepid\"\n";
  const BenchResult bad = bench_cli("scenario " + lab);
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("lab.toml:3:"), std::string::npos) << bad.err;
}

}  // namespace
