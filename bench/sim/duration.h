// Board-time durations as people write them: "250ms", "3s", "1.5s", "20us", "100ns".
#pragma once
#include <string>

#include "sim/time.h"

namespace bench {

// Throws std::invalid_argument with a message naming the text when it is not a
// non-negative number followed by one of the units ns, us, ms, s, min.
Picos parse_duration(const std::string& text);

}  // namespace bench
