// Reading the command line: values arrive as board times and checked numbers, and every
// bad line stops with status 2 and a message naming what is wrong.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace bench {
namespace {

// The parser wants a file that exists but does not look inside it, so no built firmware is needed
// here.
const std::string kImage = std::string(SOURCE_DIR) + "/README.md";  // any existing file

// Splits on white space, so no argument in these tests can contain a blank. The word IMG stands
// for `kImage`, and the program name goes in front as it would in a real argv.
ParsedCommandLine parse(const std::string& line) {
  std::vector<std::string> words{"expe-bench"};
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w == "IMG" ? kImage : w);
  // Filled only after `words` is complete: a later push_back could move the strings and leave
  // these pointers dangling.
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(Options, RunActionsBecomeBoardTimes) {
  const auto p =
      parse("run IMG --for 20s --press 5s --press 250ms:1.5s --reset-held 1.5s --power-cut 19s --warm --bkp0 6");
  ASSERT_TRUE(p.line) << p.err;
  const RunOptions& r = p.line->run;
  EXPECT_EQ(p.line->command, Command::Run);
  EXPECT_EQ(r.length, 20 * kSec);
  // A press is TIME or TIME:HOLD. "5s" gets the default hold of 200 ms, and "250ms:1.5s" is held
  // for 1500 ms. The presses stay in command-line order, not sorted by time.
  EXPECT_EQ(r.presses, (std::vector<Press>{{5 * kSec, 200 * kMs}, {250 * kMs, 1500 * kMs}}));
  EXPECT_EQ(r.resets_held, (std::vector<Picos>{1500 * kMs}));
  EXPECT_EQ(r.power_cuts, (std::vector<Picos>{19 * kSec}));
  EXPECT_TRUE(r.warm);
  EXPECT_EQ(r.bkp0, 6u);
  // A register that was not given stays empty, which is different from being set to 0.
  EXPECT_FALSE(r.bkp1);
}

TEST(Options, DefaultsAndTheOpenEndedRealtimeRun) {
  // Without `--for` a run lasts 10 s, or has no end with `--realtime`; an explicit length wins in
  // both cases.
  const struct {
    const char* line;
    Picos length;
  } cases[] = {
      {"run IMG", 10 * kSec},
      {"run IMG --realtime", kNever},
      {"run IMG --realtime --for 3s", 3 * kSec},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.line);
    ASSERT_TRUE(p.line) << c.line << ": " << p.err;
    EXPECT_EQ(p.line->run.length, c.length) << c.line;
  }
}

TEST(Options, BoardOptionsOfEachSubcommand) {
  auto p = parse("tour IMG --wait 7s --no-transceiver=low --loss 0.25 --seed 9 --json out.json");
  ASSERT_TRUE(p.line) << p.err;
  EXPECT_EQ(p.line->command, Command::Tour);
  EXPECT_EQ(p.line->tour.wait, 7 * kSec);
  EXPECT_TRUE(p.line->board.no_transceiver_given);
  EXPECT_EQ(p.line->board.no_transceiver, "low");
  // Exact comparison is fine: 0.25 has an exact binary form.
  EXPECT_EQ(p.line->board.loss, 0.25);
  EXPECT_EQ(p.line->board.seed, 9u);
  EXPECT_EQ(p.line->board.json_file, "out.json");

  p = parse("run IMG --no-transceiver");
  ASSERT_TRUE(p.line) << p.err;
  EXPECT_TRUE(p.line->board.no_transceiver_given);
  // Given without a value, the option must still differ from "low"; the text it then holds is left
  // open.
  EXPECT_NE(p.line->board.no_transceiver, "low");

  p = parse("scenario IMG --strict --vcd s.vcd");
  ASSERT_TRUE(p.line) << p.err;
  EXPECT_EQ(p.line->command, Command::Scenario);
  // The positional argument of `scenario` lands in a list, since the command accepts several
  // files.
  EXPECT_EQ(p.line->scenario.files, std::vector<std::string>{kImage});
  EXPECT_TRUE(p.line->board.strict);
  EXPECT_EQ(p.line->board.vcd_file, "s.vcd");
}

TEST(Options, NumbersWithinTheirRange) {
  // Each row also shows the default of the option it leaves out: 0.45 for the error and 1 for the
  // seed. The percent sign is optional, and a value starting with a minus is not taken for an
  // option. The last seed is 2^64 - 1, which a signed 64-bit integer or a double could not hold
  // exactly.
  const struct {
    const char* line;
    double msi_error;
    std::uint64_t seed;
  } cases[] = {
      {"run IMG --msi-error 0.45%", 0.45, 1},
      {"run IMG --msi-error -1.5", -1.5, 1},
      {"run IMG --seed 0", 0.45, 0},
      {"run IMG --seed 18446744073709551615", 0.45, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.line);
    ASSERT_TRUE(p.line) << c.line << ": " << p.err;
    EXPECT_EQ(p.line->board.msi_error_percent, c.msi_error) << c.line;
    EXPECT_EQ(p.line->board.seed, c.seed) << c.line;
  }
}

TEST(Options, HelpAndVersionPrintAndStopWithSuccess) {
  for (const char* line : {"run --help", "--version"}) {
    const auto p = parse(line);
    // No line with status 0 means there is nothing to run though nothing went wrong, so a caller
    // has to look at `line` before using it and exit with `status`.
    EXPECT_FALSE(p.line) << line;
    EXPECT_EQ(p.status, 0) << line;
    // Made a std::string so that the text is compared, not the pointers.
    EXPECT_NE(p.out.find(std::string(line) == "--version" ? "expe-bench " : "--press"), std::string::npos) << p.out;
  }
}

TEST(Options, BadLinesStopWithUsageStatusAndSayWhy) {
  // `says` is only a part of the message, enough to show that it names the culprit. Some rows sit
  // just past a limit: a wait of 61 s against 60 s, or a seed of 2^64, which would wrap to 0 if it
  // were not caught. `--press 20s --for 3s` puts the press first, so the check against the end has
  // to wait until the whole line is read. `--press 1s:` has an empty hold, which is refused
  // instead of falling back to 200 ms.
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"", "subcommand"},
      {"run", "IMAGE is required"},
      {"run /no/such.elf", "does not exist"},
      {"run IMG --frobnicate", "--frobnicate"},
      {"run IMG --for 3x", "bad duration '3x'"},
      {"run IMG --press 20s --for 3s", "after the end of the run"},
      {"run IMG --cold --bkp0 3", "need a warm start"},
      {"run IMG --cold --warm", "--warm"},
      {"run IMG --loss 2", "--loss"},
      {"run IMG --no-transceiver=mid", "--no-transceiver"},
      {"tour IMG --wait soon", "bad duration 'soon'"},
      {"tour IMG --wait 4s", "at least 4.5s"},
      {"tour IMG --wait 100000s", "at most 60s"},
      {"tour IMG --wait 61s", "at most 60s"},
      {"scenario IMG --loss 0.5", "--loss"},
      // Each run of a batch would write the file anew and keep only the last one's.
      {"scenario A B --coverage c.info", "take one scenario file"},
      {"scenario A B --energy-profile p.out", "take one scenario file"},
      // What has no meaning is refused with the range, not run.
      {"run IMG --msi-error nan", "--msi-error must be a number from -5 to 5, not 'nan'"},
      {"run IMG --msi-error inf", "--msi-error must be a number from -5 to 5"},
      {"run IMG --msi-error 6%", "--msi-error must be a number from -5 to 5"},
      {"run IMG --msi-error 0.45%%", "--msi-error"},
      {"run IMG --msi-error %", "--msi-error"},
      {"run IMG --loss nan", "--loss must be a number from 0 to 1"},
      {"run IMG --loss -inf", "--loss must be a number from 0 to 1"},
      {"run IMG --loss 0.5x", "--loss must be a number from 0 to 1"},
      {"run IMG --seed -1", "--seed must be an integer from 0 to 18446744073709551615, not '-1'"},
      {"run IMG --seed 18446744073709551616", "--seed must be an integer from 0 to 18446744073709551615"},
      {"run IMG --seed 1.5", "--seed must be an integer"},
      {"run IMG --for 0s", "--for must be longer than 0"},
      {"run IMG --press 1s:0s", "held for longer than 0"},
      {"run IMG --press 1s:", "bad duration ''"},
      {"run IMG --for 99999999999999999999min", "too long"},
  };
  for (const auto& c : cases) {
    const auto p = parse(c.line);
    EXPECT_FALSE(p.line) << c.line;
    // Status 2 tells a bad line from help and version, which also leave `line` empty but give 0.
    EXPECT_EQ(p.status, 2) << c.line;
    EXPECT_NE(p.err.find(c.says), std::string::npos) << c.line << "\n" << p.err;
  }
}

}  // namespace
}  // namespace bench
