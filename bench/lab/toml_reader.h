// Reading a TOML table of a scenario file strictly: a key the format does not know, or a
// value of the wrong type or out of range, is an error naming the file and the line.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include <toml++/toml.h>

#include "sim/time.h"

namespace bench {

// Thrown with "FILE:LINE: reason".
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scenario's keys and headers have a few parts ("[board]", "a.b = 1"), its values a few
// levels of lists and inline tables. Throws ScenarioError("FILE:LINE: reason") for a key
// or header of more parts, or values nested deeper, than any scenario needs, before the
// TOML library sees them: it builds such keys by recursion, and a long enough one
// overflows the stack.
void check_toml_depth(const std::string& text, const std::string& path);

class TomlReader {
 public:
  explicit TomlReader(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  [[noreturn]] void fail(const toml::source_region& where, const std::string& why) const;

  // Rejects keys that the format does not know, so that a typo does not pass silently.
  void known_keys(const toml::table& t, std::initializer_list<const char*> keys, const std::string& where) const;

  // Each returns `fallback` when the key is absent and fails on a value of another type.
  std::string string(const toml::table& t, const char* key, const std::string& fallback) const;
  Picos duration(const toml::table& t, const char* key, Picos fallback) const;  // "3s"
  bool boolean(const toml::table& t, const char* key, bool fallback) const;
  double number(const toml::table& t, const char* key, double fallback, double lo, double hi) const;
  std::int64_t integer(const toml::table& t, const char* key, std::int64_t fallback, std::int64_t lo,
                       std::int64_t hi = INT64_MAX) const;

 private:
  std::string path_;
};

}  // namespace bench
