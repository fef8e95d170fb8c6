// A seeded campaign of faults over the images: power cuts, resets, resets with the button
// held and isolated presses at random times, checking what a person relies on after each:
// the backup registers' experiment and frame counter, the tick (clock monitor) and the LED
// back after every start, the experiment's action after a press, and never a fault or a
// lock-up. Every case is reproducible from its seed (EXPE_FAULT_SEED, EXPE_FAULT_RUNS change
// them) and a failing one prints the expe-bench command line that replays it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "board/machine.h"
#include "cpu/elf_image.h"
#include "support/bench_session.h"
#include "support/readable.h"

namespace bench {
namespace {

enum class Start { PowerOn, PowerCut, Reset, ResetHeld };

// One start and what follows it until the next.
struct Segment {
  Start start;
  Picos at;
  bool press;  // an isolated press kPressAfter after the start
  Picos length;
};

constexpr Picos kSettle = 4500 * kMs;     // a start is over (crystal, first flashes) by then
constexpr Picos kPressAfter = 5 * kSec;   // an isolated press, well after the start
constexpr Picos kActionSeen = 1 * kSec;   // the experiment's action is under way by then

struct Case {
  std::string image;
  bool warm;
  std::uint32_t bkp0, bkp1;
  std::vector<Segment> segments;
  Picos end() const { return segments.back().at + segments.back().length; }

  std::string command_line() const {
    std::ostringstream s;
    auto t = [](Picos p) { return std::to_string(p / kMs) + "ms"; };
    s << "expe-bench run " << image << " --strict --for " << t(end());
    if (warm) s << " --warm --bkp0 " << bkp0 << " --bkp1 " << bkp1;
    for (const auto& g : segments) {
      if (g.start == Start::PowerCut) s << " --power-cut " << t(g.at);
      if (g.start == Start::Reset) s << " --reset " << t(g.at);
      if (g.start == Start::ResetHeld) s << " --reset-held " << t(g.at);
      if (g.press) s << " --press " << t(g.at + kPressAfter);
    }
    return s.str();
  }
};

Case draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Case c;
  c.image = test::image(pick(0, 1) ? "expe_txrx" : "expe_notxrx");
  c.warm = pick(0, 1);
  c.bkp0 = c.warm ? pick(1, 8) : 0;
  c.bkp1 = c.warm ? pick(1, 100) : 0;
  Picos at = 0;
  const int n = pick(3, 5);
  for (int i = 0; i < n; ++i) {
    Segment g;
    g.start = i == 0 ? Start::PowerOn : static_cast<Start>(pick(1, 3));
    g.at = at;
    g.press = pick(0, 1);
    // Whole milliseconds, so that the printed command line is the same case.
    g.length = (g.press ? kPressAfter + kActionSeen : kSettle) + pick(0, 3000) * kMs;
    c.segments.push_back(g);
    at += g.length;
  }
  return c;
}

// What a person sees the firmware do after a press in each experiment.
void expect_action(Machine& m, int experiment, Picos pressed, const std::string& where) {
  bool sleep_mode = false, calibrated = false;
  ChipMode low_power = ChipMode::Run;
  for (const auto& e : m.log().events()) {
    if (e.t < pressed) continue;
    // A reset that falls at the end of the look is no action: its Off does not count.
    if (e.kind() == EventKind::mode && e.mode().mode != ChipMode::Run && e.mode().mode != ChipMode::Sleep &&
        e.mode().mode != ChipMode::Off)
      low_power = e.mode().mode;
    if (e.kind() == EventKind::mode && e.mode().mode == ChipMode::Sleep) sleep_mode = true;
    if (e.kind() == EventKind::clock && e.clock().msi_pll_mode) calibrated = true;
  }
  switch (experiment) {
    case 1:
    case 3:
      EXPECT_EQ(m.variable("blue_mode"), 1) << where << ": sleeping between interrupts for good";
      EXPECT_TRUE(sleep_mode) << where;
      break;
    case 2:
    case 4: EXPECT_TRUE(calibrated) << where << ": the MSI locked to the crystal"; break;
    default: {
      const ChipMode expected[] = {ChipMode::Stop0, ChipMode::Stop1, ChipMode::Stop2, ChipMode::Shutdown};
      EXPECT_EQ(std::string(mode_name(low_power)), mode_name(expected[experiment - 5])) << where;
    }
  }
}

// The frame counter from `from` to `to`, event by event: every frame goes out with the
// number register 1 holds, and every write of register 1 steps that number by exactly one
// (255 to 0). `count` is the number register 1 holds at `from`, and at `to` on return.
void follow_frame_counter(const Machine& m, Picos from, Picos to, std::uint32_t& count, const std::string& where) {
  for (const auto& e : m.log().events()) {
    if (e.t < from || e.t >= to) continue;
    if (e.kind() == EventKind::radio && e.radio().attempt == 1) {
      const auto sent = static_cast<std::uint32_t>(std::stoul(e.radio().payload.substr(42, 2), nullptr, 16));
      EXPECT_EQ(sent, count) << where << ": the frame at " << test::instant(e.t) << " carries another number than register 1's";
    }
    if (e.kind() == EventKind::backup && e.backup().reg == 1) {
      EXPECT_EQ(e.backup().value, (count + 1) & 0xFF)
          << where << ": register 1 written at " << test::instant(e.t) << " after holding " << count;
      count = e.backup().value;
    }
  }
}

void run_case(const Case& c) {
  SCOPED_TRACE("replay with: " + c.command_line());
  Machine m(BoardConfig{.strict = true});
  m.log().retain(true);
  m.load(c.image);
  for (const auto& g : c.segments) {
    if (g.start == Start::PowerCut) m.power_cut_at(g.at);
    if (g.start == Start::Reset) m.reset_at(g.at);
    if (g.start == Start::ResetHeld) {
      m.press_at(g.at);
      m.reset_at(g.at);
      m.release_at(g.at + kSec);
    }
    if (g.press) m.click_at(g.at + kPressAfter);
  }
  std::optional<BackupDomain> domain;
  if (c.warm) {
    domain = BackupDomain{};
    domain->lse_running = true;
    domain->registers[0] = c.bkp0;
    domain->registers[1] = c.bkp1;
  }
  m.power_on(domain);
  const bool counter = m.image().find("cptr_trame") != nullptr;

  int experiment = c.bkp0 == 0 ? 1 : static_cast<int>(c.bkp0);
  std::uint32_t count = c.bkp1;  // register 1
  Picos followed = 0;             // the counter is followed up to here
  for (std::size_t i = 0; i < c.segments.size(); ++i) {
    const Segment& g = c.segments[i];
    const std::string where = "segment " + std::to_string(i) + " (start at " + std::to_string(g.at / kMs) + " ms)";
    const bool cold = g.start == Start::PowerCut || (g.start == Start::PowerOn && !c.warm);
    if (cold) experiment = 1;
    if (g.start == Start::ResetHeld) experiment = experiment % 8 + 1;

    ASSERT_TRUE(m.run_until(g.at + kSettle)) << where << ": " << m.failure();
    const auto bkp = m.backup_registers();
    EXPECT_EQ(bkp[0], static_cast<std::uint32_t>(experiment)) << where << ": the experiment in backup register 0";
    if (counter) {
      // The previous start's frames up to this start, then this start's: a cold start
      // loses the backup domain, and the first-boot default makes the count 1.
      follow_frame_counter(m, followed, g.at, count, where);
      if (cold) count = 0;
      follow_frame_counter(m, g.at, g.at + kSettle, count, where);
      followed = g.at + kSettle;
      EXPECT_EQ(bkp[1], count) << where << ": the frame counter in backup register 1";
    }
    int flashes = 0, monitor_edges = 0;
    for (const auto& e : m.log().events()) {
      if (e.t <= g.at || e.kind() != EventKind::pin) continue;
      if (e.pin().pin == "PB13" && e.pin().level) ++flashes;
      if (e.pin().pin == "PC10") monitor_edges += static_cast<int>(e.repeat);
    }
    EXPECT_GE(flashes, 1) << where << ": the LED flashes after the start";
    EXPECT_GE(monitor_edges, 10) << where << ": the tick runs (clock monitor) after the start";

    if (g.press) {
      ASSERT_TRUE(m.run_until(g.at + kPressAfter + kActionSeen)) << where << ": " << m.failure();
      expect_action(m, experiment, g.at + kPressAfter, where + ", press");
    }
    ASSERT_TRUE(m.run_until(g.at + g.length)) << where << ": " << m.failure();
  }
  EXPECT_EQ(m.firmware_fault(), "");
}

std::uint64_t env(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(FaultCampaign, EveryStartAndPressDoesWhatAPersonExpects) {
  const std::uint64_t seed = env("EXPE_FAULT_SEED", 12);
  const std::uint64_t runs = env("EXPE_FAULT_RUNS", 12);
  for (std::uint64_t i = 0; i < runs; ++i) {
    SCOPED_TRACE("case seed " + std::to_string(seed + i));
    run_case(draw(seed + i));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace bench
