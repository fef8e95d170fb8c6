// `make bench`: the bench's speed on what users run, the lab tour of expe_txrx, with the
// idle-loop fast-forward (the default) and without it (--no-skip):
//   - the tour's board-time / wall-time ratio, in process and as the whole command
//     `expe-bench tour` (start-up and report included), median of several runs;
//   - the ratio of each experiment's waiting and acting phases;
//   - the instructions executed and those counted as run by the skip;
//   - the firmware's own cost of a 10 ms tick without a frame;
//   - the slow path of a board without its transceiver, MISO low.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lab/lab_tour.h"
#include "board/machine.h"
#include "cpu/cpu.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct TourRun {
  double board_s = 0, wall_s = 0;
  std::vector<double> waiting_ratio, acting_ratio;  // per experiment
  std::uint64_t instructions = 0, skipped = 0;
};

TourRun run_tour(const std::string& image, bool skip) {
  Machine m(BoardConfig{.strict = false, .idle_skip = skip});
  m.load(image);
  const auto steps = schedule_tour(m);
  TourRun r;
  const auto t0 = Clock::now();
  for (const auto& s : steps) {
    auto w = Clock::now();
    m.run_until(s.press);
    r.waiting_ratio.push_back(static_cast<double>(s.press - s.start) / kSec / seconds_since(w));
    w = Clock::now();
    m.run_until(s.end);
    r.acting_ratio.push_back(static_cast<double>(s.end - s.press) / kSec / seconds_since(w));
  }
  r.wall_s = seconds_since(t0);
  r.board_s = static_cast<double>(m.now()) / kSec;
  r.instructions = m.cpu().instructions();
  r.skipped = m.cpu().instructions_skipped();
  return r;
}

// The whole command, as a person runs it: process start-up, the tour and its report.
double command_ratio(const std::string& bench_dir, const std::string& image, bool skip, double board_s) {
  const std::string cmd =
      bench_dir + "/expe-bench tour " + image + (skip ? "" : " --no-skip") + " > /dev/null 2>&1";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return board_s / seconds_since(t0);
}

// One tick of experiment 1 waiting, away from a frame: the handler's instructions, run
// as the core runs a routine for a debugger, plus the core's exception entry and return.
void tick_cost(const std::string& image) {
  Machine m(BoardConfig{.strict = false});
  m.load(image);
  BackupDomain warm;
  warm.lse_running = true;
  warm.registers[0] = 1;
  m.power_on(warm);
  m.run_for(2500 * kMs);  // past the start-up, between two frames
  const auto i0 = m.cpu().instructions();
  m.cpu().call("SysTick_Handler");
  const auto n = m.cpu().instructions() - i0;
  std::printf("firmware's tick without a frame (SysTick_Handler, experiment 1): %llu instructions, "
              "%llu cycles from exception entry to return\n",
              static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(n + Cpu::kEntryCycles + Cpu::kReturnCycles));
}

// The slow path of a board without its transceiver whose MISO reads low: every frame polls
// the status register until the driver's budget of 1 048 576 reads runs out.
void absent_transceiver(const std::string& image) {
  Machine m(BoardConfig{.strict = false, .transceiver_fitted = false, .miso_idle_high = false});
  m.load(image);
  BackupDomain warm;
  warm.lse_running = true;
  warm.registers[0] = 5;
  m.power_on(warm);
  const double board_s = 10.0;
  const auto t0 = Clock::now();
  m.run_for(static_cast<Picos>(board_s * kSec));
  std::printf("no transceiver, MISO low (experiment 5 waiting, status polls to the budget): %.1fx\n",
              board_s / seconds_since(t0));
}

void print_table(const TourRun& skip, const TourRun& every) {
  std::printf("\n%-4s  %26s  %26s\n", "", "board-s per wall-s, skip", "board-s per wall-s, no skip");
  std::printf("%-4s  %12s %13s  %12s %13s\n", "exp", "waiting", "acting", "waiting", "acting");
  for (std::size_t e = 0; e < skip.waiting_ratio.size(); ++e)
    std::printf("%-4zu  %12.0f %13.0f  %12.0f %13.0f\n", e + 1, skip.waiting_ratio[e], skip.acting_ratio[e],
                every.waiting_ratio[e], every.acting_ratio[e]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fw_dir = argc > 1 ? argv[1] : "build/fw";
  const std::string bench_dir = argc > 2 ? argv[2] : fw_dir + "/../bin";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string image = fw_dir + "/expe_txrx.elf";
  std::printf("bench speed on the lab tour of %s (median of %d runs)\n\n", image.c_str(), runs);

  std::vector<TourRun> with, without;
  for (int i = 0; i < runs; ++i) with.push_back(run_tour(image, true));
  for (int i = 0; i < std::max(1, runs / 2); ++i) without.push_back(run_tour(image, false));
  auto ratios = [](const std::vector<TourRun>& rs) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(r.board_s / r.wall_s);
    return median(v);
  };
  // The run whose tour ratio is the median shows its phases.
  auto median_run = [&](const std::vector<TourRun>& rs) {
    const double m = ratios(rs);
    return *std::min_element(rs.begin(), rs.end(), [m](const TourRun& a, const TourRun& b) {
      return std::abs(a.board_s / a.wall_s - m) < std::abs(b.board_s / b.wall_s - m);
    });
  };
  const TourRun& s = median_run(with);
  const TourRun& e = median_run(without);

  std::vector<double> cmd_skip, cmd_every;
  for (int i = 0; i < runs; ++i) cmd_skip.push_back(command_ratio(bench_dir, image, true, s.board_s));
  for (int i = 0; i < std::max(1, runs / 2); ++i) cmd_every.push_back(command_ratio(bench_dir, image, false, e.board_s));

  std::printf("%-44s %14s %14s\n", "", "skip", "no skip");
  std::printf("%-44s %13.0fx %13.0fx\n", "tour, board-s per wall-s (in process)", ratios(with), ratios(without));
  std::printf("%-44s %13.0fx %13.0fx\n", "tour, board-s per wall-s (expe-bench tour)", median(cmd_skip), median(cmd_every));
  std::printf("%-44s %14.3f %14.3f\n", "tour, wall-s (in process)", s.wall_s, e.wall_s);
  std::printf("%-44s %14.1f %14.1f\n", "board-s", s.board_s, e.board_s);
  std::printf("%-44s %14llu %14llu\n", "instructions, total", static_cast<unsigned long long>(s.instructions),
              static_cast<unsigned long long>(e.instructions));
  std::printf("%-44s %14llu %14llu\n", "  emulated", static_cast<unsigned long long>(s.instructions - s.skipped),
              static_cast<unsigned long long>(e.instructions - e.skipped));
  std::printf("%-44s %14llu %14llu\n", "  skipped (counted as run)", static_cast<unsigned long long>(s.skipped),
              static_cast<unsigned long long>(e.skipped));
  print_table(s, e);
  std::printf("\n");
  tick_cost(image);
  absent_transceiver(image);
  return 0;
}
