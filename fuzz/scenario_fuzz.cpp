// Fuzz target: the scenario reader. Any text gives a scenario or one ScenarioError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lab/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    bench::parse_scenario(std::string(reinterpret_cast<const char*>(data), size), "fuzz.toml", "");
  } catch (const bench::ScenarioError&) {
  }
  return 0;
}
