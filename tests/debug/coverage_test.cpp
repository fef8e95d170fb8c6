// Line coverage of short runs of the real images: the tick handler's lines ran once per
// tick, the frame's only once per frame, code that a run never reaches not at all;
// the counts do not depend on the idle-loop fast-forward; the command line writes LCOV that
// lcov itself reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "debug/coverage.h"
#include "debug/line_table.h"
#include "lab/lab_tour.h"
#include "lab/profile_recorder.h"
#include "support/bench_session.h"
#include "support/temp_path.h"

namespace {

using namespace bench;
using bench::test::image;
using bench::test::Session;

const std::string kMain = std::string(SOURCE_DIR) + "/Core/Src/main.cpp";

// The first line of main.cpp (1-based) holding `text` after the one holding `after`; 0 if
// there is none.
int main_line(const std::string& text, const std::string& after = "") {
  std::ifstream f(kMain);
  std::string l;
  bool past = after.empty();
  for (int n = 1; std::getline(f, l); ++n) {
    if (past && l.find(text) != std::string::npos) return n;
    past = past || l.find(after) != std::string::npos;
  }
  return 0;
}

// How often that line ran; -1 when it has no code.
std::int64_t runs(const LineCounts& counts, const std::string& text, const std::string& after = "") {
  const auto file = counts.find(kMain);
  if (file == counts.end()) return -1;
  const auto line = file->second.find(main_line(text, after));
  return line == file->second.end() ? -1 : static_cast<std::int64_t>(line->second);
}

LineCounts coverage_of(Machine& m, const ProfileRecorder& r) { return line_counts(m.lines(), r.profile().executions()); }

TEST(Coverage, LinesThatRanAndLinesThatDidNot) {
  Session s("expe_txrx");
  ProfileRecorder recorder(s.machine());
  s.cold().run(3 * kSec);
  const std::int64_t ticks = s.var("ticks");
  ASSERT_GT(ticks, 50);
  ASSERT_LT(ticks, 200) << "no frame is due yet";
  LineCounts counts = coverage_of(s.machine(), recorder);
  EXPECT_EQ(runs(counts, "ticks = now;"), ticks) << "once per tick";
  EXPECT_EQ(runs(counts, "Message[19] = expe;"), 0) << "the first frame is due at tick 200";
  EXPECT_GT(runs(counts, "if (blue_mode != 0) {"), ticks) << "the waiting loop, many passes per tick";
  EXPECT_GT(s.machine().cpu().instructions_skipped(), 0u) << "the waiting loop was fast-forwarded meanwhile";
  for (const auto& [file, lines] : counts) EXPECT_TRUE(LineTable::own(file)) << file;

  s.run(4 * kSec);
  counts = coverage_of(s.machine(), recorder);
  const std::int64_t frames = s.var("ticks") / 200;
  ASSERT_GE(frames, 2);
  EXPECT_EQ(runs(counts, "Message[19] = expe;"), frames) << "once per frame";
  EXPECT_EQ(runs(counts, "nRF24_SetPowerMode(nRF24_PWR_UP);", "static void send_frame"), 0) << "only in the low-power experiments";
}

// The passes that the fast-forward counts as run are counted as run here too: every
// instruction's count is the same with and without it.
TEST(Coverage, TheSameWithAndWithoutTheIdleSkip) {
  std::vector<std::uint64_t> counts[2];
  for (bool skip : {true, false}) {
    BoardConfig cfg;
    cfg.idle_skip = skip;
    Session s("expe_txrx", cfg);
    ProfileRecorder recorder(s.machine());
    s.warm(1).press_in(2500 * kMs).run(4 * kSec);
    EXPECT_EQ(s.machine().cpu().instructions_skipped() > 0, skip);
    counts[skip] = recorder.profile().executions();
  }
  ASSERT_FALSE(counts[0].empty());
  EXPECT_TRUE(counts[0] == counts[1]);
}

// A line is run only when one of its statements starts with an instruction that ran with
// its condition true. The transceiver check's two messages share one tail call, which the
// line table gives to the second message's line, after a conditional load: the tour never
// prints that message, and a board without the transceiver does at each of its 9 starts.
TEST(Coverage, AConditionalInstructionThatDidNotRunLeavesItsLineUnrun) {
  const std::string radio = std::string(SOURCE_DIR) + "/Core/Src/RadioFunctions.cpp";
  const auto line_of = [&](const std::string& text) {
    std::ifstream f(radio);
    std::string l;
    for (int n = 1; std::getline(f, l); ++n)
      if (l.find(text) != std::string::npos) return n;
    return 0;
  };
  const int online = line_of("is on-line."), silent = line_of("is not responding.");
  ASSERT_GT(silent, 0);
  struct Case {
    bool transceiver;
    std::uint64_t silent;
  };
  for (const Case c : {Case{true, 0}, Case{false, 9}}) {
    BoardConfig cfg;
    cfg.transceiver_fitted = c.transceiver;
    Machine m(cfg);
    m.load(image("expe_txrx"));
    ProfileRecorder recorder(m);
    const auto steps = schedule_tour(m);
    ASSERT_TRUE(m.run_until(steps.back().end)) << m.failure();
    const LineCounts counts = coverage_of(m, recorder);
    const auto& lines = counts.at(radio);
    EXPECT_EQ(lines.at(online), 9u) << "the test before both messages starts the line: 9 starts in the tour";
    EXPECT_EQ(lines.at(silent), c.silent) << "transceiver fitted: " << c.transceiver << ", starts in the tour";
  }
}

TEST(Coverage, TheCommandLineWritesLcov) {
  const std::string info = bench::test::unique_temp_path("run.info");
  const std::string bench = std::string(FW_DIR) + "/../bin/expe-bench";
  ASSERT_EQ(std::system((bench + " run " + image("expe_notxrx") + " --for 2.5s --coverage " + info + " > /dev/null").c_str()), 0);
  std::ifstream f(info);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text.rfind("TN:expe_notxrx\n", 0), 0u) << text.substr(0, 100);
  EXPECT_NE(text.find("SF:" + kMain + "\n"), std::string::npos);
  std::istringstream records(text);
  for (std::string l; std::getline(records, l);) {
    if (l.rfind("SF:", 0) == 0) {
      EXPECT_EQ(l.rfind("SF:" + std::string(SOURCE_DIR) + "/", 0), 0u) << "neither toolchain headers nor the C library: " << l;
    }
  }
  EXPECT_NE(text.find("DA:" + std::to_string(main_line("ticks = now;")) + ","), std::string::npos);

  // lcov reads it back: its summary of the lines found and hit.
  const std::string summary = bench::test::unique_temp_path("summary.txt");
  ASSERT_EQ(std::system(("lcov --summary " + info + " > " + summary + " 2>&1").c_str()), 0);
  std::ifstream s(summary);
  const std::string said((std::istreambuf_iterator<char>(s)), {});
  EXPECT_NE(said.find("lines......: "), std::string::npos) << said;
}

}  // namespace
