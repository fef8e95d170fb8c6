// Where the energy went, by function and source line: the per-instruction accounting of a
// run read against the image's symbols and line table, as a table of the functions that
// cost most and as a callgrind file (KCachegrind, callgrind_annotate).
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cpu/elf_image.h"
#include "debug/line_table.h"
#include "power/execution_profile.h"

namespace bench {

struct FunctionCost {
  std::string function;  // the symbol; "(no code)" for charge before the first instruction
  CodeCost self;         // its own instructions, the sleep it entered, the parts it switched
  CodeCost inclusive;    // and what the functions it called cost (and the handlers of none)
};

// Every function with a cost, the largest self charge first.
std::vector<FunctionCost> cost_by_function(const ExecutionProfile& profile, const ElfImage& image);

// The `top` functions by charge with their share of the run's charge, after a run.
void print_energy_profile(const ExecutionProfile& profile, const ElfImage& image, std::ostream& out, std::size_t top = 10);

// The callgrind format: events Charge (all parts, pC), Sleep, Radio and LED (the shares of
// the chip in low-power states, of the transceiver and of the LED, pC), Time (ns) and Ir
// (instructions); self costs by function and source line, calls with their inclusive costs.
void write_callgrind(std::ostream& out, const ExecutionProfile& profile, const ElfImage& image, const LineTable& lines,
                     const std::string& command);

}  // namespace bench
