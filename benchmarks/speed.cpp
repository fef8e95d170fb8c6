// Speed of the bench in board-seconds per wall-second, for the two kinds of waiting
// that dominate a lab session: experiment 1 spinning at 80 MHz (every instruction
// emulated) and experiment 5 sleeping between ticks (idle time skipped); and the slow path
// of a board without its transceiver whose MISO reads low, where every frame polls the
// status register until the driver's budget of 1 048 576 reads runs out.
#include <chrono>
#include <cstdio>
#include <string>

#include "board/machine.h"

using namespace bench;

namespace {

struct Case {
  const char* what;
  const char* image;
  std::uint32_t experiment;
  double board_seconds;
  bool transceiver_fitted = true;
};

double measure(const std::string& dir, const Case& c, std::uint64_t& instructions) {
  Machine m(BoardConfig{.strict = false, .transceiver_fitted = c.transceiver_fitted, .miso_idle_high = false});
  m.load(dir + "/" + c.image + ".elf");
  BackupDomain warm;
  warm.lse_running = true;
  warm.registers[0] = c.experiment;
  m.power_on(warm);
  m.run_for(500 * kMs);  // past the start-up
  const auto i0 = m.instructions();
  const auto w0 = std::chrono::steady_clock::now();
  m.run_for(static_cast<Picos>(c.board_seconds * kSec));
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - w0;
  instructions = m.instructions() - i0;
  return c.board_seconds / wall.count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "build/fw";
  const Case cases[] = {
      {"experiment 1 waiting at 80 MHz (spinning)", "expe_notxrx", 1, 10.0},
      {"experiment 5 waiting at 24 MHz (Sleep between ticks)", "expe_notxrx", 5, 60.0},
      {"no transceiver, MISO low: status polls (expe_txrx, exp 5)", "expe_txrx", 5, 10.0, false},
  };
  std::printf("bench speed on the images of %s\n", dir.c_str());
  for (const auto& c : cases) {
    std::uint64_t instr = 0;
    const double speed = measure(dir, c, instr);
    std::printf("  %-58s %8.2f board-s per wall-s  (%.0f M instructions per board-s)\n", c.what, speed,
                static_cast<double>(instr) / c.board_seconds / 1e6);
  }
  return 0;
}
