/*
 * Tests the memory pattern check from the inside out: the choice of how much to test, the
 * generators, the passes over a buffer, and the complete check with its result. A pass fills the
 * buffer, calls a hook, and then verifies; the tests use that hook to inspect the filled bytes, to
 * flip some, or to request a stop. The complete check takes its size from a made-up proc/meminfo,
 * and its allocation can be replaced to bring about failures.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

#include "checks/memory.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

constexpr uint64_t kGiB = 1024 * kMiB;

// The target is a quarter of the available memory, at most 256 MiB for quick and standard and 512
// MiB for the other types here, rounded down to whole MiB. For 300000000 bytes the quarter is
// 75000000, or 71.5 MiB, which gives 71. The largest 64-bit value must reach the cap without
// overflowing.
TEST(PatternTargetBytes, TakesAQuarterUnderTheCapInWholeMiB) {
  struct Case {
    const char* scan_type;
    uint64_t available, target;
  } cases[] = {
      {"quick", 200 * kMiB, 50 * kMiB},
      {"quick", 256 * kMiB, 64 * kMiB},
      {"quick", 0, 0},
      {"quick", 8 * kGiB, 256 * kMiB},
      {"standard", 8 * kGiB, 256 * kMiB},
      {"hardware", 8 * kGiB, 512 * kMiB},
      {"deep", 8 * kGiB, 512 * kMiB},
      {"burnin", 8 * kGiB, 512 * kMiB},
      {"full", 8 * kGiB, 512 * kMiB},
      {"quick", 300000000, 71 * kMiB},
      {"full", UINT64_MAX, 512 * kMiB},
  };
  for (const Case& c : cases)
    EXPECT_EQ(patternTargetBytes(c.scan_type, c.available), c.target)
        << c.scan_type << " " << c.available;
}

TEST(MemoryPatterns, GeneratorsGiveTheKnownBytes) {
  const std::vector<MemoryPattern>& patterns = memoryPatterns();
  std::vector<std::string> names;
  for (const MemoryPattern& p : patterns) names.push_back(p.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Bit low", "Bit high", "Checkerboard",
                                      "Inverse checkerboard", "Address-derived",
                                      "Seeded pseudo-random"}));
  // The checkerboards depend on whether the offset is even or odd: Checkerboard has 0xAA at even
  // offsets, and its inverse has 0xAA at odd ones.
  std::vector<std::vector<int>> first_four = {
      {0x00, 0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF},
      {0xAA, 0x55, 0xAA, 0x55}, {0x55, 0xAA, 0x55, 0xAA},
      {0x00, 0x4E, 0x9C, 0xEB}, {0x6F, 0xAD, 0xEE, 0x26}};
  for (size_t p = 0; p < patterns.size(); ++p)
    for (uint64_t n = 0; n < 4; ++n)
      EXPECT_EQ(patterns[p].ByteAt(n), first_four[p][n])
          << patterns[p].Name << " offset " << n;
}

// Odd sizes exercise the byte tail behind the last whole word and block.
TEST(RunMemoryPatterns, LeavesEachPatternInMemoryAndVerifiesIt) {
  // Nothing at all, less than one 8-byte word, and three blocks of 4096 with a tail of 13. Even
  // for size 0 the hook is called for all six patterns.
  for (size_t size : {size_t{0}, size_t{5}, size_t{4096 * 3 + 13}}) {
    std::vector<uint8_t> buffer(size, 0x11);
    std::vector<std::string> seen;
    auto check = [&](const std::string& name, uint8_t* data, size_t n) {
      seen.push_back(name);
      // The number of calls so far gives the pattern's index, which holds only while the passes
      // run in the order of the list.
      const MemoryPattern& p = memoryPatterns()[seen.size() - 1];
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(data[i], p.ByteAt(i)) << name << " offset " << i;
    };
    EXPECT_FALSE(runMemoryPatterns(buffer.data(), size, check)) << size;
    EXPECT_EQ(seen.size(), 6u);
  }
}

// The expected bytes follow from the offsets: 8192 is even, so Checkerboard has 0xAA there, and
// 4097 is odd, so the inverse has 0xAA too. With the flip 0x08 the first of these must be read
// back as 0xA2.
TEST(RunMemoryPatterns, StopsAtTheFirstCorruptedByte) {
  struct Case {
    std::string pattern;
    size_t offset;
    uint8_t flip;
    uint8_t expected;
  } cases[] = {
      {"Bit low", 0, 0x01, 0x00},
      {"Checkerboard", 8192, 0x08, 0xAA},
      {"Inverse checkerboard", 4097, 0x80, 0xAA},
      {"Seeded pseudo-random", 3 * 4096 + 11, 0xFF, 0xB5},  // in the tail
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(4096 * 3 + 13);
    std::vector<std::string> seen;
    auto corrupt = [&](const std::string& name, uint8_t* data, size_t) {
      seen.push_back(name);
      if (name == c.pattern) {
        data[c.offset] ^= c.flip;
        // The largest offset used is 12299 in a buffer of 12301 bytes, so the byte after it is
        // still inside, as the very last one.
        data[c.offset + 1] ^= c.flip;  // only the first one is reported
      }
    };
    std::optional<PatternMismatch> mismatch =
        runMemoryPatterns(buffer.data(), buffer.size(), corrupt);
    ASSERT_TRUE(mismatch) << c.pattern;
    EXPECT_EQ(mismatch->Pattern, c.pattern);
    EXPECT_EQ(mismatch->Offset, c.offset);
    EXPECT_EQ(seen.back(), c.pattern);  // later patterns were not run
    EXPECT_EQ(mismatch->Expected, c.expected);
    EXPECT_EQ(mismatch->Actual, uint8_t(c.expected ^ c.flip));
  }
}

// With a live line the sweeps go 16 MiB at a time: a buffer of two blocks
// and a tail must still be filled, verified and judged byte for byte.
TEST(RunMemoryPatterns, BlockwiseSweepsFindTheSameBytesAndCountThem) {
  const size_t size = 32 * kMiB + 13;
  struct Case {
    std::string pattern;  // "": nothing corrupted
    size_t offset;
  } cases[] = {
      {"", 0},
      {"Bit high", 16 * kMiB - 1},         // last byte of the first block
      {"Address-derived", 16 * kMiB + 3},  // in the second block
      {"Seeded pseudo-random", size - 1},  // in the tail
  };
  // Shared by the cases. A byte flipped in one case does no harm in the next, because every pass
  // fills the buffer again before it verifies.
  std::vector<uint8_t> buffer(size);
  for (const Case& c : cases) {
    ProgressSink live;
    // Collects the outcome over 33554445 bytes for each pattern, with one check at the end; once
    // false, it stays false for the case.
    bool filled_right = true;
    auto corrupt = [&](const std::string& name, uint8_t* data, size_t n) {
      // Looked up by name, as the hook isn't given an index. The loop below relies on finding it.
      const MemoryPattern* p = nullptr;
      for (const MemoryPattern& q : memoryPatterns())
        if (name == q.Name) p = &q;
      for (size_t i = 0; i < n; ++i)
        filled_right = filled_right && data[i] == p->ByteAt(i);
      // No pattern has an empty name, so the first case never gets here with a match and runs
      // through unharmed.
      if (name == c.pattern) data[c.offset] ^= 0x10;
    };
    std::optional<PatternMismatch> mismatch =
        runMemoryPatterns(buffer.data(), size, corrupt, nullptr, &live);
    EXPECT_TRUE(filled_right) << c.pattern;
    // Taken after the run, so it shows the last pass that was started: the corrupted pattern, or
    // the sixth one in the run without corruption. Total is the size of one pass, not of all six
    // together.
    WorkSnapshot seen = live.snapshot();
    EXPECT_EQ(seen.Phase.Kind, WorkKind::kMemoryPatterns);
    EXPECT_EQ(seen.Phase.Label,
              c.pattern.empty() ? "Seeded pseudo-random" : c.pattern);
    EXPECT_EQ(seen.Phase.Parts, 6);
    EXPECT_EQ(seen.Phase.Total, size);
    if (c.pattern.empty()) {
      EXPECT_FALSE(mismatch);
      // Parts are counted from one, so the last of six reads 6, and the bytes done have reached
      // the full size.
      EXPECT_EQ(seen.Phase.Part, 6);
      EXPECT_EQ(seen.Done, size);
      continue;
    }
    ASSERT_TRUE(mismatch) << c.pattern;
    EXPECT_EQ(mismatch->Pattern, c.pattern);
    EXPECT_EQ(mismatch->Offset, c.offset);
    EXPECT_EQ(mismatch->Actual, uint8_t(mismatch->Expected ^ 0x10));
  }
}

// The passes go 16 MiB at a time; every pattern must continue across the
// block boundary as if there were none.
TEST(RunMemoryPatterns, BlocksJoinWithoutASeam) {
  const size_t boundary = 16 * kMiB;
  // Large enough for one full block and a second one of 4101 bytes.
  std::vector<uint8_t> buffer(boundary + 4096 + 5);
  for (size_t index = 0; index < memoryPatterns().size(); ++index) {
    const MemoryPattern& p = memoryPatterns()[index];
    auto check = [&](const std::string&, uint8_t* data, size_t size) {
      // Starts 64 bytes before the boundary, so the comparison runs across the seam and on to the
      // end of the buffer.
      for (size_t n = boundary - 64; n < size; ++n)
        ASSERT_EQ(data[n], p.ByteAt(n)) << p.Name << " offset " << n;
      // The flipped byte lies in the second block, and the reported offset must count from the
      // start of the buffer, 16 MiB + 9, not from the start of the block.
      data[boundary + 9] ^= 0x10;
    };
    std::optional<PatternMismatch> mismatch =
        runMemoryPattern(index, buffer.data(), buffer.size(), check);
    ASSERT_TRUE(mismatch) << p.Name;
    EXPECT_EQ(mismatch->Offset, boundary + 9) << p.Name;
    EXPECT_EQ(mismatch->Expected, p.ByteAt(boundary + 9)) << p.Name;
  }
}

// The stop is noticed between filling and verifying, so the byte flipped after the request goes
// unreported and no later pattern starts. The return value is empty, just as after a full run
// without a mismatch, so a caller has to look at the stop flag to tell the two apart.
TEST(RunMemoryPatterns, AStopEndsThePassesWithoutAFinding) {
  std::vector<uint8_t> buffer(4096);
  StopFlag stop;
  std::vector<std::string> seen;
  auto stop_at_checkerboard = [&](const std::string& name, uint8_t* data,
                                  size_t) {
    seen.push_back(name);
    if (name == "Checkerboard") {
      stop.request(SIGINT);
      data[0] ^= 0xFF;  // not looked at any more
    }
  };
  EXPECT_FALSE(runMemoryPatterns(buffer.data(), buffer.size(),
                                 stop_at_checkerboard, &stop));
  EXPECT_EQ(seen.back(), "Checkerboard");
}

class TestMemoryPatternsTest : public ::testing::Test {
 protected:
  // Sets what the check believes to be available. The file is in kB, so 256 MiB is written as
  // 262144; the total stays at 16 GiB.
  void available(uint64_t bytes) {
    testing::writeFile(root_ / "proc/meminfo",
                       "MemTotal: 16777216 kB\nMemAvailable: " +
                           std::to_string(bytes / 1024) + " kB\n");
  }
  testing::TempDir root_;
  testing::ScopedHostRoot host_{root_.str()};
  testing::TestRun t_;
};

// 204800 kB is 200 MiB, and its quarter of 50 MiB is too little to run. Without MemAvailable the
// target is 0; the total isn't used in its place.
TEST_F(TestMemoryPatternsTest, TooLittleMemoryIsIncompleteWithTheTarget) {
  struct Case {
    const char* meminfo;
    const char* reason;
  } cases[] = {
      {"MemAvailable: 204800 kB\n", "Safe target was 50.0 MiB."},
      {"MemTotal: 204800 kB\n", "Safe target was 0 B."},
  };
  for (const Case& c : cases) {
    testing::writeFile(root_ / "proc/meminfo", c.meminfo);
    // Set only if memory is asked for, which must not happen when the target is too small.
    bool obtained = false;
    DiagnosticResult result =
        testMemoryPatterns(t_.runner, {.Obtain = [&](size_t n) {
                             obtained = true;
                             return mapMemory(n);
                           }});
    EXPECT_EQ(result.Status, "INCOMPLETE");
    EXPECT_EQ(result.Summary,
              "There was not enough safely available memory to run the "
              "pattern test.");
    EXPECT_EQ(result.Reason, c.reason);
    EXPECT_TRUE(result.Raw.empty());
    EXPECT_FALSE(obtained);
  }
}

TEST_F(TestMemoryPatternsTest, SixtyFourMiBRunsAndPasses) {
  // A quarter of this is 64 MiB, which is enough to run, whereas the 50 MiB of the test before was
  // not.
  available(256 * kMiB);
  DiagnosticResult result = testMemoryPatterns(t_.runner);
  EXPECT_EQ(result.Status, "PASS");
  EXPECT_EQ(result.Name, "Comprehensive memory pattern test");
  EXPECT_EQ(result.Summary,
            "Verified 64.0 MiB with 6 deterministic memory patterns without a "
            "mismatch.");
  EXPECT_EQ(result.Details.size(), 2u);
  // The whole map is compared, so an additional key would fail here as well.
  EXPECT_EQ(result.Raw,
            (ValueMap{{"bytes_tested", uint64_t{64 * kMiB}}, {"patterns", 6}}));
  EXPECT_GT(result.DurationSeconds, 0);
}

TEST_F(TestMemoryPatternsTest, CorruptedByteFails) {
  available(256 * kMiB);
  DiagnosticResult result = testMemoryPatterns(
      t_.runner,
      {.AfterFill = [](const std::string& name, uint8_t* data, size_t) {
        // Offset 1000000 is even, so the byte is 0xAA before the flip, and 0xAA with bit 0x02
        // inverted is 0xA8, as the reason below says.
        if (name == "Checkerboard") data[1000000] ^= 0x02;
      }});
  EXPECT_EQ(result.Status, "FAIL");
  EXPECT_EQ(result.Summary, "A memory pattern mismatch was detected.");
  EXPECT_EQ(result.Reason,
            "Pattern Checkerboard mismatched at offset 1000000: expected "
            "0xAA, read 0xA8.");
  EXPECT_EQ(result.Recommended,
            "Repeat with a bootable full-memory diagnostic and isolate "
            "modules if the mismatch is reproducible.");
  EXPECT_TRUE(result.Details.empty());
  // bytes_tested is the full 64 MiB, even though the run ends at the third of six patterns.
  EXPECT_EQ(result.Raw, (ValueMap{{"bytes_tested", uint64_t{64 * kMiB}},
                                  {"failed_pattern", "Checkerboard"},
                                  {"offset", int64_t{1000000}},
                                  {"expected", uint8_t{0xAA}},
                                  {"actual", uint8_t{0xA8}}}));
}

TEST_F(TestMemoryPatternsTest, AStopGivesTheInterruptedResult) {
  available(256 * kMiB);
  StopFlag stop;
  // The runner holds only a pointer, so the flag must outlive the call and has to be in place
  // before it.
  t_.runner.Stop = &stop;
  DiagnosticResult result = testMemoryPatterns(
      t_.runner, {.AfterFill = [&](const std::string&, uint8_t*, size_t) {
        stop.request(SIGHUP);
      }});
  EXPECT_EQ(result.Status, "INCOMPLETE");
  EXPECT_EQ(result.Name, "Comprehensive memory pattern test");
  // The reason names the signal that was passed to the request, and the check gives no raw data
  // for a run that was cut short.
  EXPECT_EQ(result.Reason, "Interrupted by SIGHUP.");
  EXPECT_TRUE(result.Raw.empty());
}

// An error returned, a block that is too small and an exception all end in the same incomplete
// result, told apart by the reason. With 8 GiB available, the hardware scan asks for its cap of
// 512 MiB.
TEST_F(TestMemoryPatternsTest, FaultsBecomeTheAllocationResult) {
  available(8 * kGiB);
  t_.runner.Config.ScanType = "hardware";
  size_t asked = 0;
  MemoryPatternOptions refused{.Obtain = [&](size_t n) {
    asked = n;
    return Result<MappedBuffer>{.error = {"cannot map 512.0 MiB: no memory"}};
  }};
  // Returns a real mapping of 64 MiB for a request of 512. The check must compare the sizes before
  // it fills, or it would write past the end.
  MemoryPatternOptions short_block{
      .Obtain = [](size_t n) { return mapMemory(n / 8); }};
  // The return type is spelled out because a body that only throws would be deduced as void.
  MemoryPatternOptions raised{.Obtain = [](size_t) -> Result<MappedBuffer> {
    throw std::runtime_error("injected fault");
  }};
  struct Case {
    MemoryPatternOptions* options;
    const char* reason;
  } cases[] = {
      {&refused, "Allocation error: cannot map 512.0 MiB: no memory"},
      {&short_block,
       "Allocation error: obtained block is smaller than requested"},
      {&raised, "Allocation error: injected fault"},
  };
  for (const Case& c : cases) {
    DiagnosticResult result = testMemoryPatterns(t_.runner, *c.options);
    EXPECT_EQ(result.Status, "INCOMPLETE");
    EXPECT_EQ(result.Summary,
              "Memory allocation failed before the pattern test completed.");
    EXPECT_EQ(result.Reason, c.reason);
    EXPECT_TRUE(result.Raw.empty());
  }
  // Only the refusing option records the size, so this is the request made in the first case.
  EXPECT_EQ(asked, 512 * kMiB);
}

}  // namespace
}  // namespace quav
