// A lab sequence kept in a TOML file, so that it can be replayed:
//
//   image = "build/fw/expe_txrx.elf"      # relative paths are taken from the file's folder
//   duration = "40s"
//
//   [start]
//   kind = "warm"                         # "cold" (default) or "warm"
//   backup = [5, 37]                      # backup registers 0, 1, ... (warm only)
//   hold_button = false                   # button held from the power-on until the
//                                         # firmware has read it
//
//   [board]
//   station = true                        # a receiving station on the air
//   loss = 0.1                            # packet loss probability
//   seed = 7                              # an integer from 0
//   transceiver = "fitted"                # or "none-high", "none-low" (MISO level)
//   msi_error_percent = 0.45
//
//   [[action]]
//   at = "3s"
//   do = "press"                          # press (click is the same), button-down,
//                                         # button-up, reset, reset-held, power-cut,
//                                         # swap-image
//   image = "other.elf"                   # for swap-image only
//   hold = "200ms"                        # for press (200 ms) and reset-held (1 s) only
//
//   [[expect]]                            # what the run must show (lab/expectation_reader.h)
//   console = 'Message a transmettre:.*OK'
//   count = 4
//
// A press is the button down then up `hold` later, as `--press` on the command line;
// button-down and button-up hold it for as long as wanted.
//
// A bad file is rejected with its line and the reason.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "lab/expectations.h"
#include "board/machine.h"
#include "lab/toml_reader.h"
#include "sim/time.h"

namespace bench {

struct ScenarioAction {
  Picos at = 0;
  std::string what;   // one of the verbs above ("click" is read as "press")
  std::string image;  // swap-image
  Picos hold = 0;     // press, reset-held
};

struct Scenario {
  std::string path;  // of the file it was read from
  std::string image;
  Picos duration = 10 * kSec;
  std::optional<BackupDomain> start;  // empty: cold
  bool hold_button = false;
  BoardConfig board;
  std::vector<ScenarioAction> actions;
  std::vector<Expectation> expectations;
};

// Reads and checks a scenario; throws ScenarioError("FILE:LINE: reason").
Scenario load_scenario(const std::string& path);
Scenario parse_scenario(const std::string& text, const std::string& path, const std::string& base_dir);

// Takes every image of the scenario (its own and swap-image's) by file name from `dir`
// instead of the path written in the file: the same scenarios run against another build.
void take_images_from(Scenario& s, const std::string& dir);

// The images a scenario loads: its own, then those of its swap-image actions.
std::vector<std::string> scenario_images(const Scenario& s);

// Reads every image the scenario loads and checks the variables its expectations name, so
// that a batch of scenarios stops before its first run rather than at its ninth; throws
// ScenarioError naming the file and the image's path.
void check_scenario_images(const Scenario& s);

// Loads the image, schedules the actions and powers the board on.
void apply_scenario(const Scenario& s, Machine& m);

}  // namespace bench
