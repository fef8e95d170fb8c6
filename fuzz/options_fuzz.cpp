// Fuzz target: the option parser. The input is the command line, its words separated by
// NUL bytes; any line gives options, or a status and a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"expe-bench"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty()) words.push_back(word);
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  const bench::ParsedCommandLine p = bench::parse_command_line(static_cast<int>(argv.size()), argv.data());
  if (!p.line && p.status != 0 && p.status != 2) __builtin_trap();  // only the documented statuses
  return 0;
}
