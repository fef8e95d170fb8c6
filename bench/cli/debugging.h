// `--gdb PORT` and `--gdb-wait`: the board run under a GDB server, with `monitor`
// commands for the board around the core (time, button, reset, power cut, mode, current)
// and the common ones of probe servers that IDEs send (reset halt, halt, resume).
#pragma once
#include <optional>

#include <CLI/CLI.hpp>

#include "sim/time.h"

namespace bench {

class Machine;

struct GdbOptions {
  std::optional<int> port;  // 0: any free port (printed)
  bool wait = false;
};

void add_gdb_options(CLI::App& cmd, GdbOptions& o);

// Runs the (powered) board until `end` serving a debugger. Returns false when the board
// stopped on a failure; a kill from the debugger ends the run early and is not one.
bool debug_board(Machine& m, Picos end, const GdbOptions& o);

}  // namespace bench
