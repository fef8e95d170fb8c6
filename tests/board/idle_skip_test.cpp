// The idle-loop fast-forward on the real image: experiment 1 waits at 80 MHz in a loop on
// two RAM variables, and nearly all of that loop is counted rather than emulated, to the
// same instruction count; a debugger's veto keeps every instruction emulated. The polls of
// the transceiver's STATUS over SPI (a loop that repeats a device exchange and counts a
// budget down) are counted too, with the same SPI log, console and instruction count.
#include <gtest/gtest.h>

#include <algorithm>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "cpu/elf_image.h"
#include "support/bench_session.h"

namespace bench {
namespace {

struct Counts {
  std::uint64_t instructions, skipped;
  std::uint32_t ticks;
};

// Experiment 1 from a warm start, waiting for the press for 1 s: a hundred ticks, each
// with its pass through the waiting loop (every instruction of it emulated without the
// skip, 80 million a second).
Counts experiment1_waiting(bool skip, std::function<bool(std::uint32_t, std::uint32_t)> veto = {}) {
  test::Session s("expe_txrx", BoardConfig{.idle_skip = skip});
  Machine& m = s.machine();
  if (veto) m.cpu().set_skip_veto(std::move(veto));
  s.warm(1);
  EXPECT_TRUE(m.run_for(1 * kSec)) << m.failure();
  return {m.cpu().instructions(), m.cpu().instructions_skipped(), static_cast<std::uint32_t>(m.variable("ticks"))};
}

TEST(IdleSkip, WaitingLoopIsCountedNotEmulatedToTheSameInstructionCount) {
  const Counts every = experiment1_waiting(false);
  const Counts skip = experiment1_waiting(true);
  EXPECT_EQ(every.skipped, 0u);
  EXPECT_EQ(skip.instructions, every.instructions);
  EXPECT_EQ(skip.ticks, every.ticks);
  EXPECT_GT(skip.skipped, skip.instructions * 9 / 10) << "the waiting loop is most of experiment 1";
}

TEST(IdleSkip, VetoKeepsTheLoopEmulatedAndSeesItsAddresses) {
  const ElfImage image(test::image("expe_txrx"));
  const Symbol* main_fn = image.find("main");
  ASSERT_NE(main_fn, nullptr);
  bool asked_about_main = false;
  const Counts vetoed = experiment1_waiting(true, [&](std::uint32_t lo, std::uint32_t hi) {
    if (lo >= main_fn->address && hi <= main_fn->address + main_fn->size) asked_about_main = true;
    return true;
  });
  EXPECT_EQ(vetoed.skipped, 0u);
  EXPECT_TRUE(asked_about_main) << "the waiting loop lies in main";
  EXPECT_EQ(vetoed.instructions, experiment1_waiting(false).instructions);
}

// A run that polls the transceiver, with or without the skips: what it leaves behind.
struct PollRun {
  const char* name;
  BoardConfig config;
  std::uint32_t bkp0;
  Picos press;  // 0: none
  Picos run;
  Picos reset = 0;  // a pin reset at this time (0: none)
  bool polls = true;  // the run polls long enough for passes to be counted
};
void PrintTo(const PollRun& r, std::ostream* os) { *os << r.name; }

struct PollOutcome {
  std::uint64_t instructions, passes_counted;
  std::vector<std::string> spi, console;
  std::string registers;
  std::vector<std::uint8_t> sram;  // SRAM1: the poll's budget counter lives on its stack
};

PollOutcome poll_run(const PollRun& r, bool skip) {
  BoardConfig config = r.config;
  config.idle_skip = skip;
  test::Session s("expe_txrx", config);
  Machine& m = s.machine();
  s.warm(r.bkp0);
  if (r.press) m.press_at(r.press), m.release_at(r.press + 200 * kMs);
  if (r.reset) m.reset_at(r.reset);
  EXPECT_TRUE(m.run_for(r.run)) << m.failure();
  PollOutcome out{m.cpu().instructions(), m.cpu().exchange_passes_skipped(), {}, s.console(), m.cpu().register_dump(),
                  std::vector<std::uint8_t>(96 * 1024)};
  m.cpu().read_mem(0x20000000, out.sram.data(), out.sram.size());
  for (const Event& e : m.log().of_kind(EventKind::spi))
    out.spi.push_back(test::hex_window(e.spi().mosi) + " / " + test::hex_window(e.spi().miso) + " from " +
                      std::to_string(e.spi().start) + " to " + std::to_string(e.last_t) + " ps x" +
                      std::to_string(e.repeat));
  return out;
}

class ExchangeSkip : public testing::TestWithParam<PollRun> {};

TEST_P(ExchangeSkip, PollsCountedToTheSameLogConsoleAndInstructions) {
  const PollOutcome every = poll_run(GetParam(), false);
  const PollOutcome skip = poll_run(GetParam(), true);
  EXPECT_EQ(every.passes_counted, 0u);
  if (GetParam().polls) {
    EXPECT_GT(skip.passes_counted, 0u) << "no pass of the STATUS poll was counted";
  }
  EXPECT_EQ(skip.instructions, every.instructions);
  EXPECT_EQ(skip.spi, every.spi);
  EXPECT_EQ(skip.console, every.console);
  EXPECT_EQ(skip.registers, every.registers);
  const auto diff = std::mismatch(skip.sram.begin(), skip.sram.end(), every.sram.begin());
  EXPECT_TRUE(diff.first == skip.sram.end()) << "SRAM1 differs from address 0x" << std::hex
                                             << 0x20000000 + (diff.first - skip.sram.begin()) << ": 0x"
                                             << unsigned{*diff.first} << " with the skip, 0x" << unsigned{*diff.second}
                                             << " without";
}

INSTANTIATE_TEST_SUITE_P(
    Polls, ExchangeSkip,
    testing::Values(
        // Nothing answers: STATUS reads 0x00 and the poll runs its whole budget (the run
        // ends in the middle of it); with MISO held high it reads 0xFF, which ends the poll
        // at once.
        PollRun{"NoTransceiverMisoLow", {.transceiver_fitted = false, .miso_idle_high = false}, 5, 0, 2500 * kMs},
        PollRun{"NoTransceiverMisoHigh", {.transceiver_fitted = false}, 1, 2500 * kMs, 3998 * kMs, 0, false},
        // The transceiver answers after a few hundred polls; a lossy air makes it retry.
        PollRun{"Transmission", {}, 1, 2500 * kMs, 4500 * kMs},
        PollRun{"LossyAir", {.loss = 0.6, .seed = 5}, 1, 2500 * kMs, 6 * kSec},
        PollRun{"ResetDuringAPoll", {.transceiver_fitted = false, .miso_idle_high = false}, 5, 0, 3500 * kMs,
                2300 * kMs}),
    [](const testing::TestParamInfo<PollRun>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench
