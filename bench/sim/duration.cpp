/*
 * Splits the text into a number and a unit, scales the number to picoseconds and rounds to the
 * nearest whole one, throwing std::invalid_argument for text it cannot take.
 */
#include "sim/duration.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

namespace bench {

Picos parse_duration(const std::string& text) {
  const auto bad = [&] {
    return std::invalid_argument("bad duration '" + text + "': expected a number with a unit (ns, us, ms, s, min), such as 250ms or 1.5s");
  };
  size_t split = 0;
  while (split < text.size() && (std::isdigit(static_cast<unsigned char>(text[split])) || text[split] == '.')) ++split;
  // A sign or leading space stops the scan at 0, so "-5ms" is refused here, as is "250" without a
  // unit.
  if (split == 0 || split == text.size()) throw bad();
  const std::string number = text.substr(0, split), unit = text.substr(split);
  // Two points, as in "1.2.3s", are refused because stold would stop at the second and quietly
  // take 1.2.
  if (number.find('.') != number.rfind('.') || number == ".") throw bad();
  long double value = 0;
  try {
    value = std::stold(number);
  } catch (const std::out_of_range&) {  // thousands of digits, or a value below the smallest
    throw std::invalid_argument("duration '" + text + "' is out of range");
  }
  long double scale;
  if (unit == "ns") scale = kNs;
  else if (unit == "us") scale = kUs;
  else if (unit == "ms") scale = kMs;
  else if (unit == "s") scale = kSec;
  else if (unit == "min") scale = 60.0L * kSec;
  else throw bad();
  const long double ps = value * scale;
  if (ps > static_cast<long double>(kNever) / 2) throw std::invalid_argument("duration '" + text + "' is too long");
  return static_cast<Picos>(std::llround(ps));
}

}  // namespace bench
