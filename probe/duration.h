// Durations as text in the compact hours-minutes-seconds form used in
// summaries: "20s", "2m0s", "1h0m0s", "2.001s", "1.5ms", "0s", "-1s".
#pragma once

#include <chrono>
#include <string>

namespace quav {

// Returns `d` in the form above: below one second in ms, µs or ns with up to
// the needed fraction digits; from one second up as [Nh][Nm]N[.fff]s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace quav
