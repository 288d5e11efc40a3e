// Small helpers shared by the storage check files.
#pragma once

#include <chrono>

namespace quav {

// Seconds, fraction included, since `start` on the monotonic clock.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace quav
