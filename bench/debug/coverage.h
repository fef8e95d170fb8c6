// LCOV line coverage of the firmware's own sources for one run: how often each line with
// code ran, from the instructions the core executed and the image's line table.
// `genhtml FILE.info` renders it.
#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "debug/line_table.h"

namespace bench {

// Per source file (absolute path), per line: times the line's code ran.
using LineCounts = std::map<std::string, std::map<int, std::uint64_t>>;

// `executions`: times the instruction at each flash halfword ran (index (addr - flash) / 2).
// Only the firmware's own sources count (LineTable::own).
LineCounts line_counts(const LineTable& lines, const std::vector<std::uint64_t>& executions);

// One LCOV record per file (SF, DA per line, LF, LH), under the test name `test` (letters,
// digits and underscores, as LCOV wants).
void write_lcov(std::ostream& out, const LineCounts& counts, const std::string& test);

}  // namespace bench
