// Running the board for a person who watches it: `--realtime` paces board time to the
// wall clock with a live line on stderr and the keyboard as the button, `--uart pty`
// puts the console on a pseudo-terminal for picocom or screen (`pty:LINK` also names it
// by a symbolic link), `--wait-attach` holds the board in reset until a terminal opens it.
#pragma once
#include <string>

#include <CLI/CLI.hpp>

#include "sim/time.h"

namespace bench {

class Machine;

struct LiveOptions {
  bool realtime = false;
  std::string uart = "none";  // "none", "pty" or "pty:LINK"
  bool wait_attach = false;

  bool on_pty() const { return uart.rfind("pty", 0) == 0; }
  std::string pty_link() const { return uart.size() > 4 ? uart.substr(4) : ""; }
};

void add_live_options(CLI::App& cmd, LiveOptions& o);

// Throws std::invalid_argument when the options cannot go together or LINK cannot be
// made (something other than a symbolic link is there).
void check_live_options(const LiveOptions& o);

// Runs the (powered) board until `end`, at full speed or, with --realtime, at the wall
// clock's pace until `end` (kNever: until the person quits with q or Ctrl-C). Returns
// false when the board stopped on a failure; quitting is not one.
bool run_board(Machine& m, Picos end, const LiveOptions& o);

}  // namespace bench
