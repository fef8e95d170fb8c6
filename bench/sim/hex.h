// Register addresses and values in reports, as the reference manual writes them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace bench
