// A scenario's keys, headers and nested values are refused past a sane depth, with the
// file and line, before the TOML library builds them (a 40,000-part key overflowed its
// stack); dots and brackets inside strings do not count.
#include <gtest/gtest.h>

#include <string>

#include "lab/scenario.h"

namespace bench {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The error parsing `text` gives, or "" when it parses.
std::string error_of(const std::string& text) {
  try {
    parse_scenario(text, "lab.toml", "");
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "";
}

TEST(TomlDepth, DeepKeysHeadersAndNestingAreRefusedBeforeTheLibrary) {
  const std::string image = "image = 'fw.elf'\n";
  const struct {
    std::string text, error;
  } cases[] = {
      {image + "a" + repeat(".a", 39'999) + " = 1\n", "lab.toml:2: a key or table header of more than 32"},
      {image + "[" + repeat("a.", 39'999) + "a]\n", "lab.toml:2: a key or table header of more than 32"},
      {image + "[[" + repeat("a.", 40) + "a]]\n", "lab.toml:2: a key or table header of more than 32"},
      {image + repeat("'q' . ", 33) + "'q' = 1\n", "lab.toml:2: a key or table header of more than 32"},
      {image + "x = " + repeat("[", 40) + repeat("]", 40) + "\n", "lab.toml:2: lists or tables nested more than 32"},
      {image + "x = " + repeat("{a = ", 40) + "1" + repeat("}", 40) + "\n", "lab.toml:2: lists or tables nested"},
      {"x = '''\n\n'''\n" + image + "[" + repeat("a.", 40) + "a]\n", "lab.toml:5: a key or table header"},
      // Within the limits, the library's own reading goes on (and finds the key unknown).
      {image + "a" + repeat(".a", 31) + " = 1\n", "lab.toml:2: unknown key 'a' in the scenario"},
      {image + "x = '" + repeat("a.", 500) + "'\n", "lab.toml:2: unknown key 'x' in the scenario"},
      {image + "x = \"" + repeat("[{", 50) + "\"  # " + repeat("[a.", 50) + "\n", "lab.toml:2: unknown key 'x'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.text).rfind(c.error, 0), 0u) << c.text.substr(0, 120) << "\n" << error_of(c.text);
}

}  // namespace
}  // namespace bench
