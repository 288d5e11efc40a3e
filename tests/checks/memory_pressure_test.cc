/*
 * Checks the sustained memory workload from its sizing arithmetic up to the finished result. The
 * first tests cover the helpers that turn a percentage into whole chunks, pick a duration, and
 * fill and compare a chunk. The fixture tests then call testMemoryPressure, with hooks in
 * MemoryPressureOptions taking the place of the available-memory reading, the allocation and the
 * moment after filling. Through these hooks a test can corrupt a byte, raise a stop or refuse
 * memory at a chosen point. The runner lives in the fixture, so percentage, stop flag and progress
 * sink are set on it before the call.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <climits>
#include <stdexcept>

#include "checks/memory.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using std::chrono::milliseconds;
constexpr uint64_t kGiB = 1024 * kMiB;

// The target is the percentage of available memory, capped at 3 GiB and rounded down to 64 MiB
// chunks. A percentage above 100 is not clipped: 150% of 1 GiB is 1536 MiB, exactly 24 chunks.
// Zero and negative percentages give 0. A plain 64-bit product would overflow for INT_MAX% of 16
// GiB and for 100% of UINT64_MAX, yet both must end at the cap.
TEST(PressureTargetBytes, ScalesCapsAndRoundsToChunks) {
  struct Case {
    int64_t percent;
    uint64_t available, target;
  } cases[] = {
      {50, 4 * kGiB, 2 * kGiB},        // 32 chunks
      {80, 8 * kGiB, 3 * kGiB},        // capped: 48 chunks
      {10, 1 * kGiB, 64 * kMiB},       // about 102 MiB: one chunk
      {5, 1 * kGiB, 0},                // about 51 MiB: below one chunk
      {150, 1 * kGiB, 1536 * kMiB},    // more than is available
      {INT_MAX, 16 * kGiB, 3 * kGiB},  // must not wrap round
      {0, 8 * kGiB, 0},
      {-3, 8 * kGiB, 0},
      {100, UINT64_MAX, 3 * kGiB},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pressureTargetBytes(c.percent, c.available), c.target)
        << c.percent << "% of " << c.available;
}

TEST(PressureDuration, DependsOnScanType) {
  EXPECT_EQ(pressureDuration("deep").count(), 60);
  EXPECT_EQ(pressureDuration("burnin").count(), 240);
  EXPECT_EQ(pressureDuration("full").count(), 30);
  EXPECT_EQ(pressureDuration("").count(), 30);
}

// The three expected bytes fit chunk * 17 + offset cut to eight bits: for chunk 1 at offset 255,
// 17 + 255 = 272, which leaves 0x10.
TEST(PressureChunk, ContentAndMismatchOffsets) {
  EXPECT_EQ(pressureByte(1, 0), 0x11);
  EXPECT_EQ(pressureByte(1, 255), 0x10);
  EXPECT_EQ(pressureByte(15, 0), 0xFF);
  // The sizes cover an empty buffer, one just past the point where the bytes repeat after 256, and
  // one that ends 77 bytes into a third 4096-byte block.
  for (size_t size : {size_t{0}, size_t{300}, size_t{4096 * 2 + 77}}) {
    std::vector<uint8_t> chunk(size);
    fillPressureChunk(3, chunk.data(), size);
    for (size_t k = 0; k < size; ++k)
      ASSERT_EQ(chunk[k], pressureByte(3, k)) << k;
    EXPECT_FALSE(firstPressureMismatch(3, chunk.data(), size));
    // An empty chunk has no byte to flip, and size - 1 would wrap round.
    if (size == 0) continue;
    // Read as chunk 4, the content must differ at once: 0x33 is stored where 0x44 is expected.
    // This is how data that landed in the wrong chunk would show.
    EXPECT_EQ(firstPressureMismatch(4, chunk.data(), size), 0u);
    // One flipped bit in the last byte, which a comparison in larger blocks must still reach.
    chunk[size - 1] ^= 0x40;
    EXPECT_EQ(firstPressureMismatch(3, chunk.data(), size), size - 1);
  }
}

class TestMemoryPressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The target is worked out from this file, not from the Available hook. 10% of its 1 GiB gives
    // one chunk, whereas 10% of the hook's 8 GiB would give twelve.
    testing::writeFile(root_ / "proc/meminfo",
                       "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n");
    t_.runner.Config.MemoryPressurePercent = 10;  // one 64 MiB chunk
  }
  // Plenty available, so the margin never stops these runs.
  MemoryPressureOptions quick() {
    // A zero duration still makes one verification pass, as CleanPassesPass expects.
    return {.Duration = milliseconds(0), .Available = [] { return 8 * kGiB; }};
  }
  testing::TempDir root_;
  // Must stay below root_, because members are built in order of declaration and this one reads
  // root_.str().
  testing::ScopedHostRoot host_{root_.str()};
  testing::TestRun t_;
};

TEST_F(TestMemoryPressureTest, NotRequestedIsNotApplicable) {
  t_.runner.Config.MemoryPressurePercent = 0;
  DiagnosticResult result = testMemoryPressure(t_.runner, quick());
  EXPECT_EQ(result.Status, "NOT APPLICABLE");
  EXPECT_EQ(result.Summary,
            "This session did not request a sustained memory workload.");
  EXPECT_EQ(result.Domain, "Burn-in Stability");
  EXPECT_EQ(result.DurationSeconds, 0);
}

// 5% of 1 GiB is about 51 MiB, so the target is 0 although a workload was requested. That
// separates this from NOT APPLICABLE, and here the time spent is measured.
TEST_F(TestMemoryPressureTest, LessThanOneChunkIsIncomplete) {
  t_.runner.Config.MemoryPressurePercent = 5;
  DiagnosticResult result = testMemoryPressure(t_.runner, quick());
  EXPECT_EQ(result.Status, "INCOMPLETE");
  EXPECT_EQ(result.Summary,
            "There was not enough available memory to run the requested "
            "workload.");
  EXPECT_EQ(result.Reason, "");
  EXPECT_GT(result.DurationSeconds, 0);
}

TEST_F(TestMemoryPressureTest, CleanPassesPass) {
  DiagnosticResult result = testMemoryPressure(t_.runner, quick());
  EXPECT_EQ(result.Status, "PASS");
  EXPECT_EQ(result.Name, "Sustained memory workload");
  EXPECT_EQ(result.Summary,
            "Allocated and repeatedly verified 64.0 MiB for 0s.");
  EXPECT_EQ(result.Details, (std::vector<std::string>{
                                "Target: 10% of available memory, capped at "
                                "3 GiB",
                                "Verification passes: 1"}));
  // duration_seconds is exactly 0.0, the requested duration; the time the run really took goes to
  // DurationSeconds.
  EXPECT_EQ(result.Raw, (ValueMap{{"bytes_tested", uint64_t{64 * kMiB}},
                                  {"percent", int64_t{10}},
                                  {"duration_seconds", 0.0},
                                  {"passes", int64_t{1}}}));
}

TEST_F(TestMemoryPressureTest, PassesRepeatUntilTheDeadline) {
  MemoryPressureOptions options = quick();
  // Shown as 2s in the summary, since 1.5 seconds is rounded to a whole number.
  options.Duration = milliseconds(1500);
  ProgressSink live;
  t_.runner.Live = &live;
  DiagnosticResult result = testMemoryPressure(t_.runner, options);
  EXPECT_EQ(result.Status, "PASS");
  EXPECT_EQ(result.Summary,
            "Allocated and repeatedly verified 64.0 MiB for 2s.");
  EXPECT_GE(result.Raw["passes"].asInt(), 2);
  EXPECT_GE(result.DurationSeconds, 1.5);
  WorkSnapshot seen = live.snapshot();
  EXPECT_EQ(seen.Phase.Kind, WorkKind::kMemoryVerified);
  EXPECT_EQ(seen.Phase.Total, 64 * kMiB);
  EXPECT_TRUE(seen.Phase.Deadline);
  // Done adds up over the passes while Total is the size of one pass, so two passes give 128 MiB
  // against a Total of 64 MiB.
  EXPECT_EQ(seen.Done, result.Raw["passes"].asInt() * 64 * kMiB);
}

TEST_F(TestMemoryPressureTest, ChangedByteFails) {
  MemoryPressureOptions options = quick();
  // AfterFill runs between filling and verifying, so the flipped bit is found by the first pass.
  // The reason counts chunks from 0, unlike the allocation error further down, which says chunk 2
  // of 32 for the second.
  options.AfterFill = [](std::vector<MappedBuffer>& chunks) {
    chunks[0].data()[40000000] ^= 0x01;
  };
  DiagnosticResult result = testMemoryPressure(t_.runner, options);
  EXPECT_EQ(result.Status, "FAIL");
  EXPECT_EQ(result.Summary,
            "The sustained memory workload detected a data mismatch.");
  EXPECT_EQ(result.Reason, "Mismatch in chunk 0 at offset 40000000.");
  EXPECT_EQ(result.Recommended,
            "Repeat with a bootable memory diagnostic and isolate modules if "
            "reproducible.");
  EXPECT_TRUE(result.Details.empty());
  EXPECT_TRUE(result.Raw.empty());
}

TEST_F(TestMemoryPressureTest, AStopWhileFillingOrVerifyingIsInterrupted) {
  t_.runner.Config.MemoryPressurePercent = 20;  // three chunks
  StopFlag while_filling, while_verifying;
  int asked = 0;
  MemoryPressureOptions filling = quick();
  // Available is read before each chunk. The stop comes at the second of three readings, so a
  // third reading would show that filling went on.
  filling.Available = [&] {
    if (++asked == 2) while_filling.request(SIGINT);
    return 8 * kGiB;
  };
  MemoryPressureOptions verifying = quick();
  // Long enough that only the stop can end the verification early.
  verifying.Duration = std::chrono::minutes(10);
  verifying.AfterFill = [&](std::vector<MappedBuffer>&) {
    while_verifying.request(SIGTERM);
  };
  struct Case {
    StopFlag* stop;
    MemoryPressureOptions options;
    const char* reason;
  } cases[] = {{&while_filling, filling, "Interrupted by SIGINT."},
               {&while_verifying, verifying, "Interrupted by SIGTERM."}};
  for (const Case& c : cases) {
    t_.runner.Stop = c.stop;
    DiagnosticResult result = testMemoryPressure(t_.runner, c.options);
    EXPECT_EQ(result.Status, "INCOMPLETE") << c.reason;
    EXPECT_EQ(result.Summary, "The test was interrupted before it finished.");
    EXPECT_EQ(result.Reason, c.reason);
    EXPECT_EQ(result.Name, "Sustained memory workload");
  }
  EXPECT_EQ(asked, 2);  // no chunk was obtained after the stop
}

TEST_F(TestMemoryPressureTest, StopsBeforeTheSafetyMarginAndOnFaults) {
  int obtained = 0;
  auto counting = [&](size_t n) {
    ++obtained;
    return mapMemory(n);
  };
  // Memory shrinks as chunks are taken; the second would cross the margin.
  uint64_t available = 64 * kMiB + 256 * kMiB;
  // Starts at 320 MiB. The first chunk leaves exactly 256 MiB, which is allowed; the second would
  // leave 192 MiB and is turned down.
  MemoryPressureOptions margin{
      .Duration = milliseconds(0),
      .Available = [&] { return available - obtained * 64 * kMiB; },
      .Obtain = counting};
  MemoryPressureOptions refused = quick();
  refused.Obtain = [](size_t) {
    return Result<MappedBuffer>{.error = {"cannot map 64.0 MiB: no memory"}};
  };
  // An exception from inside the workload must come back as a result instead of leaving
  // testMemoryPressure.
  MemoryPressureOptions raised = quick();
  raised.AfterFill = [](std::vector<MappedBuffer>&) {
    throw std::runtime_error("injected fault");
  };
  struct Case {
    int percent;
    MemoryPressureOptions* options;
    const char* reason;
  } cases[] = {
      {200, &margin,  // asks for 2 GiB: 32 chunks
       "Allocation error: chunk 2 of 32 would leave less than 256.0 MiB of "
       "memory available (256.0 MiB available)"},
      {10, &refused, "Allocation error: cannot map 64.0 MiB: no memory"},
      {10, &raised, "Allocation error: injected fault"},
  };
  for (const Case& c : cases) {
    t_.runner.Config.MemoryPressurePercent = c.percent;
    DiagnosticResult result = testMemoryPressure(t_.runner, *c.options);
    EXPECT_EQ(result.Status, "INCOMPLETE");
    EXPECT_EQ(result.Summary,
              "The sustained memory allocation could not be completed.");
    EXPECT_EQ(result.Reason, c.reason);
    EXPECT_TRUE(result.Raw.empty());
  }
  // Only the margin case counts its allocations. A count of 1 shows that the second chunk was
  // turned down before Obtain was called.
  EXPECT_EQ(obtained, 1);
}

}  // namespace
}  // namespace quav
