// The eight experiments of the lab's firmware, as the lab defines them: the clock each
// waits for the press at, how it waits, and what a press makes it do. The board checks a
// run of the lab's firmware against this table (board/experiment_watch.h), and the lab
// tour's table shows the same comparison.
#pragma once
#include <cstdint>
#include <string>

#include "trace/event_log.h"

namespace bench {

enum class LabAction : std::uint8_t { sleep, calibration, stop0, stop1, stop2, shutdown };

struct LabClock {
  std::uint64_t sysclk_hz;  // nominal
  const char* source;       // as RCC_CFGR.SWS names it: "PLL", "MSI"
  int vos_range;            // the regulator's voltage range, 1 or 2
  bool calibrated;          // the MSI locked to the LSE (RCC_CR.MSIPLLEN)
};

struct LabExperiment {
  int number;
  LabClock clock;            // while waiting for the press
  bool sleeps_while_waiting; // the loop waits in Sleep (else it runs)
  LabAction action;          // at the press
};

// The experiment `number` (1..8), or nullptr for any other number.
const LabExperiment* lab_experiment(int number);

// The chip mode the action puts the chip in (Run for the calibration, which does not sleep).
ChipMode action_mode(LabAction a);
const char* action_name(LabAction a);       // "Sleep", "the MSI calibration", "Stop 0", ...
std::string describe(const LabClock& c);    // "24 MHz from the MSI in range 2, calibrated"

// How far a clock may be from its nominal frequency and still be the experiment's: the
// untrimmed MSI (and the PLL it feeds) is off by up to 0.6 % on a board.
constexpr double kLabClockTolerance = 0.02;

// Whether the chip's clock (SYSCLK, its source, the range reached, the MSI locked) is the
// experiment's.
bool clock_matches(const LabClock& want, std::uint64_t sysclk_hz, const std::string& source, int vos_range,
                   bool calibrated);

}  // namespace bench
