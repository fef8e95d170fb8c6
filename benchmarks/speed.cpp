// `make bench`: the bench's speed on what users run, the lab tour of expe_txrx, with the
// fast paths (the default) and without them (--no-skip):
//   - the tour's board-time / wall-time ratio, in process and as the whole command
//     `expe-bench tour` (start-up and report included), median of several runs taken in
//     turn, so that a busy machine slows both alike;
//   - per phase (each experiment waiting and acting): the ratio, the instructions
//     emulated and those counted as run by the skip, and the core's round trips out of
//     the processor emulator per board-second;
//   - the firmware's own cost of a 10 ms tick without a frame;
//   - boards whose transceiver never answers: none fitted (MISO low), and the mistake
//     images that leave it unanswered when the test images are built.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "lab/lab_tour.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Phase {
  double board_s = 0, wall_s = 0;
  std::uint64_t emulated = 0, skipped = 0, round_trips = 0;
  double ratio() const { return board_s / wall_s; }
};

struct TourRun {
  double board_s = 0, wall_s = 0;
  std::vector<Phase> waiting, acting;  // per experiment
  std::uint64_t instructions = 0, skipped = 0, round_trips = 0;
  double ratio() const { return board_s / wall_s; }
};

// Runs `m` to `t` and tells what it took.
Phase run_phase(Machine& m, Picos t) {
  const Cpu& c = m.cpu();
  const std::uint64_t i0 = c.instructions(), s0 = c.instructions_skipped(), r0 = c.round_trips();
  const Picos b0 = m.now();
  const auto w = Clock::now();
  m.run_until(t);
  Phase p;
  p.wall_s = seconds_since(w);
  p.board_s = static_cast<double>(m.now() - b0) / kSec;
  p.skipped = c.instructions_skipped() - s0;
  p.emulated = c.instructions() - i0 - p.skipped;
  p.round_trips = c.round_trips() - r0;
  return p;
}

TourRun run_tour(const std::string& image, bool skip) {
  Machine m(BoardConfig{.strict = false, .idle_skip = skip});
  m.load(image);
  const auto steps = schedule_tour(m);
  TourRun r;
  const auto t0 = Clock::now();
  for (const auto& s : steps) {
    r.waiting.push_back(run_phase(m, s.press));
    r.acting.push_back(run_phase(m, s.end));
  }
  r.wall_s = seconds_since(t0);
  r.board_s = static_cast<double>(m.now()) / kSec;
  r.instructions = m.cpu().instructions();
  r.skipped = m.cpu().instructions_skipped();
  r.round_trips = m.cpu().round_trips();
  return r;
}

// Wall seconds of a command of the bench, its output thrown away; 0 when it failed.
double command_seconds(const std::string& bench_dir, const std::string& args) {
  const std::string cmd = bench_dir + "/expe-bench " + args + " > /dev/null 2>&1";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return seconds_since(t0);
}

// The whole command, as a person runs it: process start-up, the tour and its report.
double command_ratio(const std::string& bench_dir, const std::string& image, bool skip, double board_s) {
  const double s = command_seconds(bench_dir, "tour " + image + (skip ? "" : " --no-skip"));
  return s > 0 ? board_s / s : 0;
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

// A board whose transceiver never answers: each frame polls the status register until the
// driver's budget of 1 048 576 reads runs out. Experiment 5 waiting, 10 board-seconds.
void unanswered(const char* what, const std::string& image, bool fitted) {
  struct stat st {};
  if (stat(image.c_str(), &st) != 0) return;  // a test image not built
  Machine m(BoardConfig{.strict = false, .transceiver_fitted = fitted, .miso_idle_high = false});
  m.load(image);
  BackupDomain warm;
  warm.lse_running = true;
  warm.registers[0] = 5;
  m.power_on(warm);
  const Phase p = run_phase(m, 10 * kSec);
  std::printf("%-58s %8.1fx %12.0f %10.0f\n", what, p.ratio(), p.emulated / p.board_s, p.round_trips / p.board_s);
}

void print_phases(const char* title, const TourRun& r) {
  std::printf("\n%s\n%-4s %-8s %10s %14s %14s %16s\n", title, "exp", "phase", "board/wall", "emulated",
              "skipped", "round trips/b-s");
  auto row = [](std::size_t e, const char* name, const Phase& p) {
    std::printf("%-4zu %-8s %9.0fx %14llu %14llu %16.0f\n", e + 1, name, p.ratio(),
                static_cast<unsigned long long>(p.emulated), static_cast<unsigned long long>(p.skipped),
                p.round_trips / p.board_s);
  };
  for (std::size_t e = 0; e < r.waiting.size(); ++e) {
    row(e, "waiting", r.waiting[e]);
    row(e, "acting", r.acting[e]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fw_dir = argc > 1 ? argv[1] : "build/fw";
  const std::string bench_dir = argc > 2 ? argv[2] : fw_dir + "/../bin";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string image = fw_dir + "/expe_txrx.elf";
  const std::string test_images = fw_dir + "/../fw-test";
  std::printf("bench speed on the lab tour of %s (median of %d runs)\n", image.c_str(), runs);

  // In process and as a command, one after the other, so that machine drift slows both.
  std::vector<TourRun> with, without;
  std::vector<double> cmd_skip, cmd_every, fixed_cost;
  for (int i = 0; i < runs; ++i) {
    with.push_back(run_tour(image, true));
    cmd_skip.push_back(command_ratio(bench_dir, image, true, with.back().board_s));
    fixed_cost.push_back(command_seconds(bench_dir, "run " + image + " --for 1ms"));
    if (i % 2 == 0) {
      without.push_back(run_tour(image, false));
      cmd_every.push_back(command_ratio(bench_dir, image, false, without.back().board_s));
    }
  }
  auto ratios = [](const std::vector<TourRun>& rs) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(r.ratio());
    return median(v);
  };
  // The run whose tour ratio is the median shows its phases.
  auto median_run = [&](const std::vector<TourRun>& rs) {
    const double m = ratios(rs);
    return *std::min_element(rs.begin(), rs.end(), [m](const TourRun& a, const TourRun& b) {
      return std::abs(a.ratio() - m) < std::abs(b.ratio() - m);
    });
  };
  const TourRun& s = median_run(with);
  const TourRun& e = median_run(without);

  std::printf("\n%-44s %14s %14s\n", "", "fast paths", "--no-skip");
  std::printf("%-44s %13.0fx %13.0fx\n", "tour, board-s per wall-s (in process)", ratios(with), ratios(without));
  std::printf("%-44s %13.0fx %13.0fx\n", "tour, board-s per wall-s (expe-bench tour)", median(cmd_skip), median(cmd_every));
  std::printf("%-44s %14.3f %14.3f\n", "tour, wall-s (in process)", s.wall_s, e.wall_s);
  std::printf("%-44s %14.3f\n", "expe-bench run --for 1ms, wall-s (fixed cost)", median(fixed_cost));
  std::printf("%-44s %14.1f %14.1f\n", "board-s", s.board_s, e.board_s);
  std::printf("%-44s %14llu %14llu\n", "instructions, total", static_cast<unsigned long long>(s.instructions),
              static_cast<unsigned long long>(e.instructions));
  std::printf("%-44s %14llu %14llu\n", "  emulated", static_cast<unsigned long long>(s.instructions - s.skipped),
              static_cast<unsigned long long>(e.instructions - e.skipped));
  std::printf("%-44s %14llu %14llu\n", "  skipped (counted as run)", static_cast<unsigned long long>(s.skipped),
              static_cast<unsigned long long>(e.skipped));
  std::printf("%-44s %14.0f %14.0f\n", "round trips out of the emulator per board-s", s.round_trips / s.board_s,
              e.round_trips / e.board_s);
  print_phases("per phase, fast paths:", s);
  print_phases("per phase, --no-skip:", e);
  std::printf("\n");
  tick_cost(image);
  std::printf("\ntransceiver never answering, experiment 5 waiting (10 board-s)\n%-58s %9s %12s %10s\n", "",
              "board/wall", "emulated/b-s", "trips/b-s");
  unanswered("no transceiver fitted, MISO low", image, false);
  for (const char* mistake : {"spi_af6", "spi_lsb_first", "spi_too_fast", "ce_pulse_short"})
    unanswered((std::string("mistake_") + mistake).c_str(), test_images + "/mistake_" + mistake + ".elf", true);
  return 0;
}
