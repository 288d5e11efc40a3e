/*
 * Checks the two CPU workloads: a prime count compared with a known number, and a timed load that
 * repeats one batch on several threads and compares each sum. The judging functions get made-up
 * counts so that exact texts can be tested without running a load. The full checks then run for
 * short times, with faulty batches put in through the Batch option. Those batches keep their state
 * in globals, which their tests set before starting.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <climits>
#include <thread>

#include "checks/cpu.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using std::chrono::milliseconds;

// The limit itself is included: 2 gives one prime, and 10 gives 2, 3, 5 and 7. Limits below 2,
// negative ones too, give 0.
TEST(CountPrimes, MatchesKnownCounts) {
  struct Case {
    int64_t limit, primes;
  } cases[] = {{-5, 0}, {1, 0}, {2, 1}, {10, 4}, {100, 25}, {1000000, 78498}};
  for (const Case& c : cases)
    EXPECT_EQ(countPrimes(c.limit), c.primes) << "limit " << c.limit;
}

// A count that is off by one is already a failure, as the calculation has just one right answer.
// The reason, the details and the raw values must all carry both the expected and the calculated
// number.
TEST(JudgePrimeCount, PassesOnlyTheKnownCount) {
  DiagnosticResult pass = judgePrimeCount(78498);
  EXPECT_EQ(pass.Status, "PASS");
  EXPECT_EQ(pass.Summary,
            "CPU calculated the known-correct count of 78498 primes through "
            "1000000.");
  EXPECT_EQ(pass.Reason, "");
  DiagnosticResult fail = judgePrimeCount(78497);
  EXPECT_EQ(fail.Status, "FAIL");
  EXPECT_EQ(fail.Summary,
            "CPU returned an incorrect deterministic prime-number result.");
  EXPECT_EQ(fail.Reason,
            "Expected 78498 primes through 1000000 but "
            "calculated 78497.");
  EXPECT_EQ(fail.Details,
            (std::vector<std::string>{"Expected prime count: 78498",
                                      "Calculated prime count: 78497"}));
  EXPECT_EQ(fail.Raw, (ValueMap{{"limit", 1000000},
                                {"expected", 78498},
                                {"actual", int64_t{78497}}}));
  EXPECT_EQ(fail.Name, "CPU calculation sanity test");
  EXPECT_EQ(fail.Domain, "Hardware Functional");
}

TEST(TestPrimeCalculation, PassesOnThisProcessor) {
  testing::TestRun t;
  DiagnosticResult result = testPrimeCalculation(t.runner);
  EXPECT_EQ(result.Status, "PASS");
  EXPECT_GT(result.DurationSeconds, 0);
}

TEST(CPUBatchSum, GivesTheKnownSum) {
  EXPECT_EQ(cpuBatchSum(), kCPUBatchExpected);
  // The constant is pinned to a literal as well. Otherwise a change to the batch could be hidden
  // by changing the expected sum along with it.
  EXPECT_EQ(kCPUBatchExpected, 0x9407B9EC3A1230ull);
}

// A positive number of minutes overrides the scan type; 0 or less falls back to it, with 120 s for
// thermal, 30 s for hardware and 20 s for the others listed. The INT_MAX row needs 64-bit seconds:
// 2147483647 minutes is 35791394 hours and 7 minutes, and the seconds no longer fit in an int.
TEST(CPUStressDuration, FollowsMinutesThenScanType) {
  struct Case {
    int minutes;
    const char* scan_type;
    int64_t seconds;
    const char* shown;
  } cases[] = {
      {0, "thermal", 120, "2m0s"},
      {0, "hardware", 30, "30s"},
      {0, "burnin", 20, "20s"},
      {-4, "deep", 20, "20s"},
      {0, "full", 20, "20s"},
      {3, "thermal", 180, "3m0s"},
      {60, "quick", 3600, "1h0m0s"},
      {INT_MAX, "quick", int64_t{INT_MAX} * 60, "35791394h7m0s"},
  };
  for (const Case& c : cases) {
    SessionConfig config{.ScanType = c.scan_type,
                         .CPUStressMinutes = c.minutes};
    std::chrono::seconds duration = cpuStressDuration(config);
    EXPECT_EQ(duration.count(), c.seconds) << c.scan_type << c.minutes;
    // Nothing is run here. Judging made-up counts is enough to see how the duration is printed and
    // stored, which would otherwise take up to an hour or far longer per row.
    DiagnosticResult result =
        judgeCPUStress({.Duration = duration, .Workers = 4}, {.Batches = 9});
    EXPECT_EQ(result.Details[1], std::string("Requested duration: ") + c.shown);
    EXPECT_EQ(result.Raw["duration_seconds"], Value(double(c.seconds)));
  }
}

// Both calls use the same options and number of batches, so the two mismatches alone turn the
// result from PASS to FAIL.
TEST(JudgeCPUStress, WritesPassAndFailTexts) {
  CPUStressOptions options{.Duration = std::chrono::seconds(20), .Workers = 8};
  DiagnosticResult pass = judgeCPUStress(options, {.Batches = 1000});
  EXPECT_EQ(pass.Status, "PASS");
  EXPECT_EQ(pass.Summary,
            "CPU sustained an all-logical-processor workload for 20s without "
            "calculation errors.");
  EXPECT_EQ(pass.Details,
            (std::vector<std::string>{"Workers: 8", "Requested duration: 20s",
                                      "Completed batches: 1000",
                                      "Calculation mismatches: 0"}));
  EXPECT_EQ(pass.Raw, (ValueMap{{"workers", 8},
                                {"duration_seconds", 20.0},
                                {"batches", uint64_t{1000}},
                                {"mismatches", uint64_t{0}}}));
  DiagnosticResult fail =
      judgeCPUStress(options, {.Batches = 1000, .Mismatches = 2});
  EXPECT_EQ(fail.Status, "FAIL");
  EXPECT_EQ(fail.Summary,
            "CPU workload produced deterministic calculation mismatches.");
  EXPECT_EQ(fail.Reason, "Detected 2 calculation mismatch(es).");
  EXPECT_EQ(fail.Name, "CPU sustained workload");
  EXPECT_EQ(fail.Domain, "Burn-in Stability");
}

// Wrong on exactly one call among all workers.
std::atomic<int> g_calls{0};
// fetch_add returns the value before adding, so the fourth call sees 3. Being atomic, it gives 3
// to a single worker however the threads interleave. Flipping the lowest bit always makes the sum
// differ.
uint64_t onceWrongBatch() noexcept {
  uint64_t sum = cpuBatchSum();
  return g_calls.fetch_add(1) == 3 ? sum ^ 1 : sum;
}

TEST(TestCPUStress, OneWrongBatchOnAnyWorkerFails) {
  // The counter is global; without this a repeated run in the same process would start past 3 and
  // never produce the wrong batch.
  g_calls = 0;
  testing::TestRun t;
  DiagnosticResult result = testCPUStress(
      t.runner,
      {.Duration = milliseconds(100), .Workers = 3, .Batch = onceWrongBatch});
  // On a machine too slow to reach the fourth batch the test proves nothing, so it stops here with
  // a clear message.
  ASSERT_GE(g_calls.load(), 4) << "too few batches to reach the wrong one";
  EXPECT_EQ(result.Status, "FAIL");
  EXPECT_EQ(result.Reason, "Detected 1 calculation mismatch(es).");
  // The wrong batch still counts as completed.
  EXPECT_EQ(result.Raw["batches"], Value(uint64_t(g_calls.load())));
  EXPECT_EQ(result.Raw["mismatches"], Value(uint64_t{1}));
}

TEST(TestCPUStress, RealBatchesPassAndRunPastTheDeadline) {
  testing::TestRun t;
  ProgressSink live;
  DiagnosticResult result = testCPUStress(
      t.runner,
      {.Duration = milliseconds(50), .Workers = 2, .Progress = &live});
  EXPECT_EQ(result.Status, "PASS");
  EXPECT_EQ(result.Details[0], "Workers: 2");
  EXPECT_GE(result.Raw["batches"].asUint(), 2u);
  // The load may not end before the 50 ms asked for.
  EXPECT_GE(result.DurationSeconds, 0.05);
  // The live line counts with the workload's own counters.
  WorkSnapshot seen = live.snapshot();
  EXPECT_EQ(seen.Phase.Kind, WorkKind::kCPUWorkload);
  EXPECT_TRUE(seen.Phase.Deadline);
  EXPECT_EQ(seen.Done, result.Raw["batches"].asUint());
  EXPECT_EQ(seen.Errors, 0u);
}

// Must point to the run's stop flag before wrongThenStopBatch is used, since the batch does not
// check for null.
StopFlag* g_stop = nullptr;

// A batch that is wrong and then stops the run, as a signal after a
// mismatch would.
uint64_t wrongThenStopBatch() noexcept {
  // The stop is requested before the wrong sum is returned, so the worker has to record the
  // mismatch although a stop is already pending.
  g_stop->request(SIGINT);
  return cpuBatchSum() ^ 1;
}

// A fault that was found outranks the interruption: the result is FAIL, not INCOMPLETE, and the
// reason gives the mismatch first and the stop after it. One worker makes the count exactly 1,
// because the stop comes in its first batch. That batch takes well under a second, hence "0s" of
// the ten minutes.
TEST(TestCPUStress, MismatchesBeforeAStopStillFail) {
  testing::TestRun t;
  StopFlag stop;
  g_stop = &stop;
  t.runner.Stop = &stop;
  DiagnosticResult result = testCPUStress(
      t.runner, {.Duration = std::chrono::minutes(10),
                 .Workers = 1,
                 .Batch = wrongThenStopBatch});
  EXPECT_EQ(result.Status, "FAIL");
  EXPECT_TRUE(result.StopJudged);
  EXPECT_EQ(result.Reason,
            "Detected 1 calculation mismatch(es). Interrupted by SIGINT: "
            "stopped after 0s of 10m0s of the workload.");
  EXPECT_EQ(result.Details.back(),
            "Interrupted by SIGINT: stopped after 0s of 10m0s of the "
            "workload.");
  EXPECT_EQ(result.Raw["mismatches"], Value(uint64_t{1}));
}

// With no mismatch found, an interrupted load proves nothing either way and is INCOMPLETE. The
// stop arrives from another thread while the workers are busy. The bound of 60 s is generous, yet
// far below the ten minutes requested, so it still shows that the stop ended the load.
TEST(TestCPUStress, AStopEndsTheWorkloadEarly) {
  testing::TestRun t;
  StopFlag stop;
  t.runner.Stop = &stop;
  std::thread signaller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.request(SIGTERM);
  });
  DiagnosticResult result = testCPUStress(
      t.runner, {.Duration = std::chrono::minutes(10), .Workers = 2});
  // The thread uses the local stop flag, and destroying a thread that was not joined ends the
  // program.
  signaller.join();
  EXPECT_EQ(result.Status, "INCOMPLETE");
  EXPECT_EQ(result.Name, "CPU sustained workload");
  EXPECT_EQ(result.Reason, "Interrupted by SIGTERM.");
  EXPECT_LT(result.DurationSeconds, 60);
}

}  // namespace
}  // namespace quav
