#include "debug/coverage.h"

#include <algorithm>

#include "cpu/memory_map.h"

namespace bench {

LineCounts line_counts(const LineTable& lines, const std::vector<std::uint64_t>& executions) {
  LineCounts out;
  const auto& files = lines.files();
  for (const auto& r : lines.ranges()) {
    const std::string& file = files[static_cast<std::size_t>(r.file)];
    if (!LineTable::own(file)) continue;
    const std::size_t i = (r.begin - memory_map::kFlashBase) / 2;
    const std::uint64_t n = i < executions.size() ? executions[i] : 0;
    // A line whose code lies in several places (a loop's test, an inlined call) ran as
    // often as its busiest part.
    auto& count = out[file][r.line];
    count = std::max(count, n);
  }
  return out;
}

void write_lcov(std::ostream& out, const LineCounts& counts, const std::string& test) {
  out << "TN:" << test << "\n";
  for (const auto& [file, lines] : counts) {
    out << "SF:" << file << "\n";
    std::size_t hit = 0;
    for (const auto& [line, n] : lines) {
      out << "DA:" << line << "," << n << "\n";
      if (n) ++hit;
    }
    out << "LF:" << lines.size() << "\nLH:" << hit << "\nend_of_record\n";
  }
}

}  // namespace bench
