// Speed of the bench in board-seconds per wall-second, for the two kinds of waiting
// that dominate a lab session: experiment 1 spinning at 80 MHz (every instruction
// emulated) and experiment 5 sleeping between ticks (idle time skipped).
#include <chrono>
#include <cstdio>
#include <string>

#include "board/machine.h"

using namespace bench;

namespace {

struct Case {
  const char* what;
  std::uint32_t experiment;
  double board_seconds;
};

double measure(const std::string& image, const Case& c, std::uint64_t& instructions) {
  Machine m(BoardConfig{.strict = false});
  m.load(image);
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
  const std::string image = dir + "/expe_notxrx.elf";
  const Case cases[] = {{"experiment 1 waiting at 80 MHz (spinning)", 1, 10.0},
                        {"experiment 5 waiting at 24 MHz (Sleep between ticks)", 5, 60.0}};
  std::printf("bench speed on %s\n", image.c_str());
  for (const auto& c : cases) {
    std::uint64_t instr = 0;
    const double speed = measure(image, c, instr);
    std::printf("  %-55s %8.2f board-s per wall-s  (%.0f M instructions per board-s)\n", c.what, speed,
                static_cast<double>(instr) / c.board_seconds / 1e6);
  }
  return 0;
}
