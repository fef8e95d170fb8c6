// Lab scenarios in TOML: what a good file gives, and that a bad one is rejected with its
// line and the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lab/scenario.h"

namespace bench {
namespace {

// Feeds scenario texts to parse_scenario and checks either the Scenario that comes back or the
// ScenarioError thrown. Most tests go through a helper that fixes the file name, which starts each
// error message, and the folder that relative image paths are joined to. Others check
// load_scenario's refusals by kind and size of file, and the last one applies parsed scenarios to
// a Machine and runs the firmware to see when a held button is let go.
Scenario parse(const std::string& text) { return parse_scenario(text, "lab.toml", "/labs"); }

TEST(Scenario, AGoodFileGivesTheStartTheBoardAndTheActions) {
  const Scenario s = parse(R"(
image = "fw/expe_txrx.elf"
duration = "40s"
[start]
kind = "warm"
backup = [5, 37]
[board]
station = false
loss = 0.25
seed = 7
transceiver = "none-low"
msi_error_percent = -0.2
[[action]]
at = "3s"
do = "click"
[[action]]
at = "4s"
do = "press"
hold = "1.5s"
[[action]]
at = "5s"
do = "button-down"
[[action]]
at = "10s"
do = "swap-image"
image = "/abs/expe_notxrx.elf"
[[action]]
at = "12s"
do = "reset-held"
hold = "2s"
)");
  EXPECT_EQ(s.image, "/labs/fw/expe_txrx.elf") << "relative to the scenario's folder";
  EXPECT_EQ(s.duration, 40 * kSec);
  // The lines below dereference start, which is empty for a cold start, so the test has to stop
  // here if it is missing.
  ASSERT_TRUE(s.start);
  // A warm start means the 32 kHz crystal is already running when the firmware begins.
  EXPECT_TRUE(s.start->lse_running);
  // The backup list fills the registers in order from index 0.
  EXPECT_EQ(s.start->registers[0], 5u);
  EXPECT_EQ(s.start->registers[1], 37u);
  EXPECT_FALSE(s.board.station);
  EXPECT_DOUBLE_EQ(s.board.loss, 0.25);
  EXPECT_EQ(s.board.seed, 7u);
  // The one word "none-low" sets two fields: no transceiver is fitted, and the MISO line it would
  // drive idles low.
  EXPECT_FALSE(s.board.transceiver_fitted);
  EXPECT_FALSE(s.board.miso_idle_high);
  // One percent is 10,000 ppm, so -0.2 percent becomes -2000.
  EXPECT_EQ(s.board.msi_error_ppm, -2000);
  // Guards the indexing below.
  ASSERT_EQ(s.actions.size(), 5u);
  EXPECT_EQ(s.actions[0].what, "press") << "a click is a press";
  EXPECT_EQ(s.actions[0].hold, 200 * kMs) << "a person's press by default";
  EXPECT_EQ(s.actions[1].what, "press");
  EXPECT_EQ(s.actions[1].hold, 1500 * kMs);
  EXPECT_EQ(s.actions[2].what, "button-down");
  // An absolute path is kept as written; the scenario's folder is not put in front of it.
  EXPECT_EQ(s.actions[3].image, "/abs/expe_notxrx.elf");
  EXPECT_EQ(s.actions[4].hold, 2 * kSec);
}

TEST(Scenario, ImagesCanBeTakenFromAnotherBuildByFileName) {
  Scenario s = parse("image = \"fw/expe_txrx.elf\"\n[[action]]\nat = \"1s\"\ndo = \"swap-image\"\n"
                     "image = \"/abs/expe_notxrx.elf\"\n[[action]]\nat = \"2s\"\ndo = \"reset\"\n");
  // Only the file name survives: /labs/fw/expe_txrx.elf, already joined to its folder by the
  // parser, and the absolute path of the swap both move to the new folder.
  take_images_from(s, "/other/build/fw");
  EXPECT_EQ(s.image, "/other/build/fw/expe_txrx.elf");
  EXPECT_EQ(s.actions[0].image, "/other/build/fw/expe_notxrx.elf");
  EXPECT_EQ(s.actions[1].image, "") << "an action without an image stays without";
}

TEST(Scenario, DefaultsAreAColdStartOnAFittedBoard) {
  const Scenario s = parse("image = \"a.elf\"\n");
  // No start section leaves start empty, and that is how a cold start is represented.
  EXPECT_FALSE(s.start);
  EXPECT_EQ(s.duration, 10 * kSec);
  EXPECT_TRUE(s.board.station);
  EXPECT_TRUE(s.board.transceiver_fitted);
  EXPECT_FALSE(s.board.strict) << "as on the command line";
  EXPECT_TRUE(s.actions.empty());
}

TEST(Scenario, ABadFileIsRejectedWithItsLineAndTheReason) {
  const struct {
    const char* text;
    const char* where;   // "lab.toml:N"
    const char* reason;  // part of the message
  } cases[] = {
      {"duration = \"3s\"\n", "lab.toml:1", "needs an 'image'"},
      {"image = \"a.elf\"\nimage2 = 3\n", "lab.toml:2", "unknown key 'image2'"},
      {"image = \"a.elf\"\nduration = \"3 s\"\n", "lab.toml:2", "bad duration"},
      {"image = \"a.elf\"\nduration = 3\n", "lab.toml:2", "must be a duration"},
      {"image = \"a.elf\"\n[start]\nkind = \"lukewarm\"\n", "lab.toml:3", "cold\" or \"warm"},
      {"image = \"a.elf\"\n[start]\nbackup = [1]\n", "lab.toml:3", "need a warm start"},
      {"image = \"a.elf\"\n[start]\nkind = \"warm\"\nbackup = [-1]\n", "lab.toml:4", "from 0 to 4294967295"},
      {"image = \"a.elf\"\n[board]\nloss = 1.5\n", "lab.toml:3", "between"},
      {"image = \"a.elf\"\n[board]\ntransceiver = \"maybe\"\n", "lab.toml:3", "none-low"},
      {"image = \"a.elf\"\n[[action]]\nat = \"1s\"\ndo = \"dance\"\n", "lab.toml:4", "unknown action 'dance'"},
      {"image = \"a.elf\"\n[[action]]\ndo = \"press\"\n", "lab.toml:2", "needs 'at'"},
      {"image = \"a.elf\"\n[[action]]\nat = \"1s\"\ndo = \"swap-image\"\n", "lab.toml:2", "needs an 'image'"},
      {"image = \"a.elf\"\n[[action]]\nat = \"1s\"\ndo = \"press\"\nimage = \"b.elf\"\n", "lab.toml:5",
       "'press' takes no 'image'"},
      // Every key of an action means something for that action.
      {"image = \"a.elf\"\n[[action]]\nat = \"1s\"\ndo = \"reset\"\nhold = \"2s\"\n", "lab.toml:5",
       "'reset' takes no 'hold'"},
      {"image = \"a.elf\"\n[[action]]\nat = \"1s\"\ndo = \"button-down\"\nhold = \"2s\"\n", "lab.toml:5",
       "'button-down' takes no 'hold'"},
      {"image = \"a.elf\"\n[[action]]\nat = \"1s\"\ndo = \"press\"\nhold = \"0s\"\n", "lab.toml:5",
       "longer than 0"},
      {"image = \"a.elf\"\n[[action]]\nat = \"1s\"\ndo = \"release\"\n", "lab.toml:4", "button-up"},
      // Numbers that have no meaning.
      {"image = \"a.elf\"\n[board]\nloss = nan\n", "lab.toml:3", "between 0 and 1"},
      {"image = \"a.elf\"\n[board]\nmsi_error_percent = nan\n", "lab.toml:3", "between -5 and 5"},
      {"image = \"a.elf\"\n[board]\nmsi_error_percent = -inf\n", "lab.toml:3", "between -5 and 5"},
      {"image = \"a.elf\"\n[board]\nseed = 1.5\n", "lab.toml:3", "must be an integer from 0"},
      {"image = \"a.elf\"\n[board]\nseed = -1\n", "lab.toml:3", "must be an integer from 0"},
      {"image = \"a.elf\"\nduration = \"5s\"\n[[action]]\nat = \"9s\"\ndo = \"press\"\n", "lab.toml:4",
       "after the end"},
      {"image = \"a.elf\"\n[start\n", "lab.toml:2", ""},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      // Reached only when parse did not throw, so a bad text that is accepted fails the test and
      // is printed.
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const ScenarioError& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind(std::string(c.where) + ": ", 0), 0u) << m;
      EXPECT_NE(m.find(c.reason), std::string::npos) << m;
    }
  }
}

TEST(Scenario, OnlyASmallRegularFileIsRead) {
  // The process id keeps test processes running at the same time from sharing, and removing, each
  // other's file.
  const std::string big = ::testing::TempDir() + "scenario_big_" + std::to_string(getpid()) + ".toml";
  // 2 << 20 is 2,097,152 bytes. They form one long TOML comment, so the size is the only ground
  // for refusal. The temporary stream closes at the end of the statement, which puts the whole
  // file on disk before it is loaded.
  std::ofstream(big) << std::string(2 << 20, '#');
  // /dev/zero never reaches an end, so the kind of file has to be checked before its content is
  // read.
  const struct {
    std::string path, says;
  } cases[] = {
      {"/no/such/lab.toml", "cannot read"},
      {"/dev/zero", "not a regular file"},
      {"/", "not a regular file"},
      {big, "larger than a scenario can be"},
  };
  for (const auto& c : cases) {
    try {
      load_scenario(c.path);
      ADD_FAILURE() << c.path;
    } catch (const ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  std::remove(big.c_str());
}

// A held button is released once the firmware has read it: after a cold start that is
// when the 32 kHz crystal runs (about 2 s); after a warm start at once, and the held
// button selects the next experiment.
TEST(Scenario, TheButtonHeldAtPowerOnIsHeldUntilTheFirmwareReadsIt) {
  const std::string image = std::string(FW_DIR) + "/expe_notxrx.elf";
  {
    Machine m;
    apply_scenario(parse_scenario("image = \"" + image + "\"\n[start]\nhold_button = true\n", "lab.toml", ""), m);
    // 1.5 s falls before the crystal is up at about 2 s, so the firmware has not read the button
    // yet. The pin is low while the button is pressed.
    ASSERT_TRUE(m.run_until(1500 * kMs)) << m.failure();
    EXPECT_FALSE(m.pin('C', 13)) << "still held while the crystal starts";
    ASSERT_TRUE(m.run_until(3 * kSec)) << m.failure();
    EXPECT_TRUE(m.pin('C', 13)) << "released once read";
    EXPECT_EQ(m.variable("expe"), 1) << "a cold start has no experiment to move on from";
  }
  {
    Machine m;
    apply_scenario(parse_scenario("image = \"" + image + "\"\n[start]\nkind = \"warm\"\nbackup = [3]\nhold_button = true\n",
                                  "lab.toml", ""),
                   m);
    ASSERT_TRUE(m.run_until(kSec)) << m.failure();
    EXPECT_TRUE(m.pin('C', 13));
    // Backup register 0 holds experiment 3, and the held button moves on by one, to 4.
    EXPECT_EQ(m.variable("expe"), 4);
  }
}

}  // namespace
}  // namespace bench
