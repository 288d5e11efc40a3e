// Tested by tests/probe/duration_test.cc.
#include "probe/duration.h"

#include <cstdint>

namespace quav {
namespace {
// "<whole>[.<fraction without trailing zeros>]" for value / 10^digits.
std::string decimal(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t fraction = value % scale;
  // Past this point some digit is non-zero, so the loop that strips trailing zeros must stop
  // before the text runs empty.
  if (fraction == 0) return out;
  std::string text = std::to_string(fraction);
  // Restores the leading zeros lost by to_string: 2001000000 with 9 digits leaves fraction
  // 1000000, padded to "001000000" and trimmed to "001", giving "2.001".
  text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
  while (text.back() == '0') text.pop_back();
  return out + "." + text;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Negate as unsigned so the most negative value does not overflow.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns)
                        : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = decimal(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = decimal(u, 6) + "ms";
  } else {
    uint64_t seconds = u / 1000000000;
    // Joins the seconds below a minute with the nanoseconds: 61.5 s gives 1500000000, so "1.5s",
    // and the minute is prefixed below.
    out = decimal(seconds % 60 * 1000000000 + u % 1000000000, 9) + "s";
    uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      // Minutes are written even when they are 0 under an hour count: 3600 s becomes "0m0s", then
      // "1h0m0s".
      out = std::to_string(minutes % 60) + "m" + out;
      uint64_t hours = minutes / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace quav
