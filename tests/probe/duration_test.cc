/*
 * Checks the text form of durations, from nanoseconds up to hours, against a table.
 */
#include "probe/duration.h"

#include <gtest/gtest.h>

namespace quav {
namespace {

TEST(FormatDuration, CompactHoursMinutesSeconds) {
  using namespace std::chrono;
  // Hours are the largest unit, so 26 hours stay "26h", and smaller units follow even at zero, as
  // in "1h0m0s". Below one second the unit shrinks instead: 1500 microseconds give "1.5ms".
  struct {
    nanoseconds in;
    const char* out;
  } cases[] = {
      {seconds(20), "20s"},          {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},          {milliseconds(2001), "2.001s"},
      {nanoseconds(0), "0s"},        {seconds(-1), "-1s"},
      {milliseconds(1500), "1.5s"},  {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\u00b5s"}, {nanoseconds(7), "7ns"},
      {hours(26) + minutes(3) + seconds(4), "26h3m4s"},
      {minutes(90) + milliseconds(10), "1h30m0.01s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.out);
}

}  // namespace
}  // namespace quav
