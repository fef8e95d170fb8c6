#include "lab/toml_reader.h"

#include <cmath>
#include <set>
#include <sstream>

#include "sim/duration.h"

namespace bench {

namespace {

std::string number_text(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

void TomlReader::fail(const toml::source_region& where, const std::string& why) const {
  throw ScenarioError(path_ + ":" + std::to_string(where.begin.line) + ": " + why);
}

void TomlReader::known_keys(const toml::table& t, std::initializer_list<const char*> keys,
                            const std::string& where) const {
  std::set<std::string> allowed(keys.begin(), keys.end());
  for (const auto& [k, v] : t)
    if (!allowed.count(std::string(k.str()))) fail(k.source(), "unknown key '" + std::string(k.str()) + "' in " + where);
}

std::string TomlReader::string(const toml::table& t, const char* key, const std::string& fallback) const {
  const toml::node* n = t.get(key);
  if (!n) return fallback;
  if (!n->is_string()) fail(n->source(), std::string("'") + key + "' must be a string");
  return n->as_string()->get();
}

Picos TomlReader::duration(const toml::table& t, const char* key, Picos fallback) const {
  const toml::node* n = t.get(key);
  if (!n) return fallback;
  if (!n->is_string()) fail(n->source(), std::string("'") + key + "' must be a duration such as \"3s\"");
  try {
    return parse_duration(n->as_string()->get());
  } catch (const std::invalid_argument& e) {
    fail(n->source(), e.what());
  }
}

bool TomlReader::boolean(const toml::table& t, const char* key, bool fallback) const {
  const toml::node* n = t.get(key);
  if (!n) return fallback;
  if (!n->is_boolean()) fail(n->source(), std::string("'") + key + "' must be true or false");
  return n->as_boolean()->get();
}

double TomlReader::number(const toml::table& t, const char* key, double fallback, double lo, double hi) const {
  const toml::node* n = t.get(key);
  if (!n) return fallback;
  if (!n->is_number()) fail(n->source(), std::string("'") + key + "' must be a number");
  const double v = n->value<double>().value();
  if (!std::isfinite(v) || v < lo || v > hi)
    fail(n->source(), std::string("'") + key + "' must lie between " + number_text(lo) + " and " + number_text(hi));
  return v;
}

std::int64_t TomlReader::integer(const toml::table& t, const char* key, std::int64_t fallback, std::int64_t lo,
                                 std::int64_t hi) const {
  const toml::node* n = t.get(key);
  if (!n) return fallback;
  if (!n->is_integer() || n->as_integer()->get() < lo || n->as_integer()->get() > hi)
    fail(n->source(), std::string("'") + key + "' must be an integer from " + std::to_string(lo) + " to " +
                          std::to_string(hi));
  return n->as_integer()->get();
}

}  // namespace bench
