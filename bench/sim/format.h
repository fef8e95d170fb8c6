// Number formatting shared by the bench's text reports.
#pragma once
#include <cstdio>
#include <string>

#include "sim/time.h"

namespace bench {

// Board time as seconds, for printing.
inline double seconds(Picos t) { return static_cast<double>(t) / static_cast<double>(kSec); }

// One number through a printf format ("%.3f mA"); the result is cut at 63 characters.
inline std::string fmt(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace bench
