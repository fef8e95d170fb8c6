/*
 * Two separate layers guard scenario files. A character scan walks the raw text before any parsing
 * and throws once a dotted key or a nesting of brackets passes its limit, keeping just a line
 * number and two counters. The reader methods then work on tables already parsed: they look a key
 * up, fall back when it is absent, and check type and range. Both layers report through
 * ScenarioError with the path and line in front.
 */
#include "lab/toml_reader.h"

#include <cmath>
#include <set>
#include <sstream>

#include "sim/duration.h"

namespace bench {

namespace {

// Stream formatting keeps bounds short in messages: 0.5 prints as 0.5, where std::to_string would
// give 0.500000.
std::string number_text(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

constexpr int kMostKeyParts = 32;
constexpr int kDeepestNesting = 32;

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The end of the string that opens at `i` (past its closing quotes), or text.size() when
// it never closes; counts the lines it spans.
std::size_t skip_string(const std::string& text, std::size_t i, int& line) {
  const char quote = text[i];
  // Three quotes in a row open a multi-line string. An empty "" followed by anything else is not
  // one: the scan steps past the first quote and closes on the second.
  const bool multi = text.compare(i, 3, std::string(3, quote)) == 0;
  const bool escapes = quote == '"';
  i += multi ? 3 : 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      // The newline itself is not consumed, so the caller's loop meets it and counts the line.
      if (!multi) return i;  // an unclosed single-line string: the library says so
      ++line;
    }
    if (escapes && c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        if (!multi) return i + 1;
        ++line;
      }
      // The escaped character is skipped with its backslash, so \" does not close the string. A
      // backslash at the very end carries the index one past the size, which is why the loops
      // compare with < and not with !=.
      i += 2;
      continue;
    }
    if (c == quote && (!multi || text.compare(i, 3, std::string(3, quote)) == 0)) return i + (multi ? 3 : 1);
    ++i;
  }
  return i;
}

}  // namespace

// This is a lexical scan, not a parser: values are counted like keys, and strings are skipped
// whole so that dots and brackets inside them do not count.
void check_toml_depth(const std::string& text, const std::string& path) {
  int line = 1, parts = 0, depth = 0;
  bool after_dot = false;
  const auto fail = [&](const std::string& why) {
    throw ScenarioError(path + ":" + std::to_string(line) + ": " + why);
  };
  // A key part (bare or quoted) after a dot lengthens the key; anything else but blanks
  // ends it. Numbers such as 1.5 read as two parts, well within the limit.
  const auto part = [&] {
    // For a.b.c the count goes 1, 2, 3; a part that follows no dot starts again at 1. The 33rd
    // part throws.
    parts = after_dot ? parts + 1 : 1;
    after_dot = false;
    if (parts > kMostKeyParts)
      fail("a key or table header of more than " + std::to_string(kMostKeyParts) + " dotted parts");
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = skip_string(text, i, line);
      part();
      continue;
    }
    if (bare_key_char(c)) {
      while (i < text.size() && bare_key_char(text[i])) ++i;
      part();
      continue;
    }
    ++i;
    // Blanks leave the state alone, so "a . b" still counts as two parts.
    if (c == ' ' || c == '\t') continue;
    if (c == '.' && parts > 0 && !after_dot) {
      after_dot = true;
      continue;
    }
    parts = 0;
    after_dot = false;
    if (c == '\n') ++line;
    // The scan stops on the newline, not past it, so that the next round counts the line. Brackets
    // and quotes in a comment are thereby ignored.
    if (c == '#')
      while (i < text.size() && text[i] != '\n') ++i;
    // Headers count too: [[action]] goes to depth 2 and back to 0.
    if (c == '[' || c == '{') {
      if (++depth > kDeepestNesting) fail("lists or tables nested more than " + std::to_string(kDeepestNesting) + " deep");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

void TomlReader::fail(const toml::source_region& where, const std::string& why) const {
  throw ScenarioError(path_ + ":" + std::to_string(where.begin.line) + ": " + why);
}

void TomlReader::known_keys(const toml::table& t, std::initializer_list<const char*> keys,
                            const std::string& where) const {
  std::set<std::string> allowed(keys.begin(), keys.end());
  // This looks at one level only; a nested table needs its own call with its own key list.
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

// Integers are accepted as well, so "loss = 0" is valid. TOML also allows inf and nan; nan would
// pass both comparisons, hence the isfinite test. The fallback is returned without a range check.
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
  // The type test comes first because as_integer() is null for other types. A float such as 3.0 is
  // refused, and both bounds are allowed values.
  if (!n->is_integer() || n->as_integer()->get() < lo || n->as_integer()->get() > hi)
    fail(n->source(), std::string("'") + key + "' must be an integer from " + std::to_string(lo) + " to " +
                          std::to_string(hi));
  return n->as_integer()->get();
}

}  // namespace bench
