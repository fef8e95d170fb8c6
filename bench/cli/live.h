// Running the board for a person who watches it: `--realtime` paces board time to the
// wall clock with a live line on stderr and the keyboard as the button, `--uart pty`
// puts the console on a pseudo-terminal for picocom or screen.
#pragma once
#include <string>

#include <CLI/CLI.hpp>

#include "sim/time.h"

namespace bench {

class Machine;

struct LiveOptions {
  bool realtime = false;
  std::string uart = "none";  // "none" or "pty"
};

void add_live_options(CLI::App& cmd, LiveOptions& o);

// Runs the (powered) board until `end`, at full speed or, with --realtime, at the wall
// clock's pace until `end` (kNever: until the person quits with q or Ctrl-C). Returns
// false when the board stopped on a failure; quitting is not one.
bool run_board(Machine& m, Picos end, const LiveOptions& o);

}  // namespace bench
