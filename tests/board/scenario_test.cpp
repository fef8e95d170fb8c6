// Lab scenarios in TOML: what a good file gives, and that a bad one is rejected with its
// line and the reason.
#include <gtest/gtest.h>

#include <string>

#include "board/scenario.h"

namespace bench {
namespace {

// Parses text held in memory, so no scenario file is needed. The second argument is the name that
// error messages begin with, the third the folder that relative image paths are joined to.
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
  // An ASSERT, because the next lines dereference start, which stays empty for a cold start.
  ASSERT_TRUE(s.start);
  EXPECT_TRUE(s.start->lse_running);
  EXPECT_EQ(s.start->registers[0], 5u);
  EXPECT_EQ(s.start->registers[1], 37u);
  EXPECT_FALSE(s.board.station);
  EXPECT_DOUBLE_EQ(s.board.loss, 0.25);
  EXPECT_EQ(s.board.seed, 7u);
  // The single value "none-low" sets two fields: no transceiver on the board, and a MISO line that
  // idles low.
  EXPECT_FALSE(s.board.transceiver_fitted);
  EXPECT_FALSE(s.board.miso_idle_high);
  // The file gives percent and the board keeps parts per million: -0.2 % times 10,000 is -2000.
  EXPECT_EQ(s.board.msi_error_ppm, -2000);
  ASSERT_EQ(s.actions.size(), 3u);
  EXPECT_EQ(s.actions[0].what, "click");
  EXPECT_EQ(s.actions[0].hold, 200 * kMs) << "a person's press by default";
  // An absolute path is kept as written, without the /labs prefix.
  EXPECT_EQ(s.actions[1].image, "/abs/expe_notxrx.elf");
  EXPECT_EQ(s.actions[2].hold, 2 * kSec);
}

TEST(Scenario, DefaultsAreAColdStartOnAFittedBoard) {
  const Scenario s = parse("image = \"a.elf\"\n");
  EXPECT_FALSE(s.start);
  EXPECT_EQ(s.duration, 10 * kSec);
  EXPECT_TRUE(s.board.station);
  EXPECT_TRUE(s.board.transceiver_fitted);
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
       "only swap-image"},
      {"image = \"a.elf\"\nduration = \"5s\"\n[[action]]\nat = \"9s\"\ndo = \"press\"\n", "lab.toml:4",
       "after the end"},
      {"image = \"a.elf\"\n[start\n", "lab.toml:2", ""},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      // Does not stop the loop, so the remaining cases still run after one is wrongly accepted.
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const ScenarioError& e) {
      const std::string m = e.what();
      // rfind from position 0 can match only at the start, so the message has to begin with the
      // location. The added ": " keeps lab.toml:1 from matching lab.toml:12.
      EXPECT_EQ(m.rfind(std::string(c.where) + ": ", 0), 0u) << m;
      EXPECT_NE(m.find(c.reason), std::string::npos) << m;
    }
  }
}

TEST(Scenario, AMissingFileSaysSo) {
  try {
    // Goes through the file system, unlike parse, yet an unreadable path must raise the same
    // ScenarioError as bad content.
    load_scenario("/no/such/lab.toml");
    ADD_FAILURE();
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read"), std::string::npos);
  }
}

}  // namespace
}  // namespace bench
