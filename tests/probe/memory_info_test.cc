/*
 * Checks how meminfo text becomes figures in bytes, looked up by name. Literal lines cover the
 * parsing rules first, then a recorded file is read below a temporary host root.
 */
#include "probe/memory_info.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quav {
namespace {

TEST(ParseMemInfo, TakesEveryNumberAsKibibytes) {
  // Numbers are multiplied by 1024 with or without a unit: 16 gives 16384 and 3 gives 3072. A
  // product too large for 64 bits stays at the maximum, and a repeated key keeps its last value.
  // "Weird key:x: 4 kB" is split at the first colon, which leaves no number to read.
  struct Case {
    const char* text;
    const char* key;
    uint64_t bytes;
  } cases[] = {
      {"MemTotal:       16 kB\n", "MemTotal", 16384},
      {"HugePages_Total:       3\n", "HugePages_Total", 3072},
      {"Odd:   12abc kB\n", "Odd", 0},
      {"Big: 18446744073709551615 kB\n", "Big", UINT64_MAX},
      {"Twice: 1 kB\nTwice: 2 kB\n", "Twice", 2048},
      {"Weird key:x: 4 kB\n", "Weird key", 0},
  };
  for (const Case& c : cases) {
    MemoryFigures figures = parseMemInfo(c.text);
    EXPECT_EQ(memoryFigure(figures, c.key), c.bytes) << c.text;
  }
}

TEST(ParseMemInfo, SkipsLinesWithoutColonOrNumber) {
  // The last line has no newline and must still count. Comparing the whole result shows that the
  // other lines leave no entry, which memoryFigure would hide by giving 0.
  MemoryFigures figures = parseMemInfo("garbage\nEmpty:   \n\nMemFree: 1 kB");
  EXPECT_EQ(figures, (MemoryFigures{{"MemFree", 1024}}));
}

TEST(MemInfo, ReadsTheHostFileAndIsEmptyWithoutIt) {
  testing::TempDir root;
  testing::ScopedHostRoot host(root.str());
  // No proc/meminfo exists below the root yet; the absence gives an empty result, not an error.
  EXPECT_TRUE(memInfo().empty());
  testing::writeFile(root / "proc/meminfo",
                     testing::fixture("memory/meminfo_node-exporter.txt"));
  MemoryFigures figures = memInfo();
  EXPECT_EQ(memoryFigure(figures, "MemTotal"), 3742148ull * 1024);
  EXPECT_EQ(memoryFigure(figures, "HugePages_Total"), 0u);
  EXPECT_EQ(memoryFigure(figures, "Hugepagesize"), 2048ull * 1024);
  EXPECT_EQ(memoryFigure(figures, "MemAvailable"), 0u);  // not in this file
}

}  // namespace
}  // namespace quav
