// The prime-count sanity test and the timed all-processor workload. Tested
// by tests/checks/cpu_workload_test.cc.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "checks/cpu.h"
#include "probe/cpu_info.h"
#include "probe/duration.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kPrimeLimit = 1000000;
constexpr int64_t kExpectedPrimes = 78498;
constexpr uint64_t kBatchTerms = 500000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

DiagnosticResult primeResult(CheckStatus status, std::string summary) {
  return {.Category = "CPU",
          .Domain = kHardwareFunctional,
          .Name = "CPU calculation sanity test",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

DiagnosticResult stressResult(CheckStatus status, std::string summary) {
  return {.Category = "CPU",
          .Domain = kBurnInStability,
          .Name = "CPU sustained workload",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// Whole seconds in the compact form ("20s", "2m0s"). A session may ask for
// more minutes than nanoseconds can hold; those are written by hand.
std::string compactSeconds(int64_t seconds) {
  constexpr int64_t kNanosecondsFit = INT64_MAX / 1000000000;
  if (seconds < kNanosecondsFit)
    return formatDuration(std::chrono::seconds(seconds));
  return strprintf("%lldh%lldm%llds", static_cast<long long>(seconds / 3600),
                   static_cast<long long>(seconds / 60 % 60),
                   static_cast<long long>(seconds % 60));
}

// Now plus `duration`, held at the clock's end instead of overflowing.
Clock::time_point deadlineAfter(std::chrono::milliseconds duration) {
  Clock::time_point now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - now);
  if (duration >= room) return Clock::time_point::max();
  return now + duration;
}

}  // namespace

int64_t countPrimes(int64_t limit) {
  if (limit < 2) return 0;
  // Hidden from the optimiser so the count is worked out at run time.
  asm volatile("" : "+r"(limit));
  std::vector<uint8_t> composite(static_cast<size_t>(limit) + 1, 0);
  int64_t count = 0;
  for (int64_t j = 2; j <= limit; ++j) {
    if (composite[j]) continue;
    ++count;
    if (j > limit / j) continue;  // j x j is past the limit
    for (int64_t k = j * j; k <= limit; k += j) composite[k] = 1;
  }
  return count;
}

DiagnosticResult judgePrimeCount(int64_t count) {
  DiagnosticResult result;
  if (count == kExpectedPrimes) {
    result = primeResult(
        kPass, strprintf("CPU calculated the known-correct count of %lld "
                         "primes through %lld.",
                         static_cast<long long>(count),
                         static_cast<long long>(kPrimeLimit)));
  } else {
    result = primeResult(
        kFail, "CPU returned an incorrect deterministic prime-number result.");
    result.Reason = strprintf(
        "Expected %lld primes through %lld but calculated %lld.",
        static_cast<long long>(kExpectedPrimes),
        static_cast<long long>(kPrimeLimit), static_cast<long long>(count));
  }
  result.Details = {
      strprintf("Expected prime count: %lld",
                static_cast<long long>(kExpectedPrimes)),
      strprintf("Calculated prime count: %lld", static_cast<long long>(count))};
  result.Raw = {
      {"limit", kPrimeLimit}, {"expected", kExpectedPrimes}, {"actual", count}};
  return result;
}

DiagnosticResult testPrimeCalculation(Runner&) {
  Clock::time_point start = Clock::now();
  DiagnosticResult result = judgePrimeCount(countPrimes(kPrimeLimit));
  result.DurationSeconds = secondsSince(start);
  return result;
}

uint64_t cpuBatchSum() noexcept {
  uint64_t bound = kBatchTerms;
  // The bound is opaque, so the sum cannot be folded into a constant, and
  // the accumulator is opaque on every step, so it is neither vectorised
  // nor replaced by a closed form: each call does the 500,000 dependent
  // multiply-adds.
  asm volatile("" : "+r"(bound));
  uint64_t sum = 0;
  for (uint64_t i = 1; i <= bound; ++i) {
    sum += i * i;
    asm("" : "+r"(sum));
  }
  return sum;
}

std::chrono::seconds cpuStressDuration(const SessionConfig& config) {
  if (config.CPUStressMinutes >= 1)
    return std::chrono::seconds(int64_t{config.CPUStressMinutes} * 60);
  if (config.ScanType == "thermal") return std::chrono::seconds(120);
  if (config.ScanType == "hardware") return std::chrono::seconds(30);
  return std::chrono::seconds(20);
}

CPUStressCounts runCPUWorkers(const CPUStressOptions& options,
                              const StopFlag* stop) {
  const Clock::time_point deadline = deadlineAfter(options.Duration);
  // The workers count straight into the live line's counters, so showing
  // progress adds nothing per batch.
  ProgressSink scratch;
  ProgressSink& progress = options.Progress ? *options.Progress : scratch;
  progress.beginPhase({.Kind = WorkKind::kCPUWorkload, .Deadline = deadline});
  std::atomic<uint64_t>& batches = progress.Done;
  std::atomic<uint64_t>& mismatches = progress.Errors;
  // Set only when a worker cannot be started, so the started ones end early.
  std::atomic<bool> abandoned{false};
  uint64_t (*batch)() noexcept = options.Batch ? options.Batch : cpuBatchSum;
  auto work = [&] {
    while (Clock::now() < deadline &&
           !abandoned.load(std::memory_order_relaxed) && !stopRequested(stop)) {
      if (batch() != kCPUBatchExpected)
        mismatches.fetch_add(1, std::memory_order_relaxed);
      batches.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < std::max(options.Workers, 1); ++i)
      workers.emplace_back(work);
  } catch (...) {
    abandoned = true;
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  for (std::thread& worker : workers) worker.join();
  return {.Batches = batches.load(), .Mismatches = mismatches.load()};
}

DiagnosticResult judgeCPUStress(const CPUStressOptions& options,
                                const CPUStressCounts& counts) {
  // Rounded to the nearest whole second for the texts.
  int64_t whole_seconds = (options.Duration.count() + 500) / 1000;
  std::string shown = compactSeconds(whole_seconds);
  DiagnosticResult result;
  if (counts.Mismatches == 0) {
    result = stressResult(
        kPass, "CPU sustained an all-logical-processor workload for " + shown +
                   " without calculation errors.");
  } else {
    result = stressResult(
        kFail, "CPU workload produced deterministic calculation mismatches.");
    result.Reason =
        strprintf("Detected %llu calculation mismatch(es).",
                  static_cast<unsigned long long>(counts.Mismatches));
  }
  int workers = std::max(options.Workers, 1);
  result.Details = {
      strprintf("Workers: %d", workers), "Requested duration: " + shown,
      strprintf("Completed batches: %llu",
                static_cast<unsigned long long>(counts.Batches)),
      strprintf("Calculation mismatches: %llu",
                static_cast<unsigned long long>(counts.Mismatches))};
  result.Raw = {{"workers", workers},
                {"duration_seconds",
                 std::chrono::duration<double>(options.Duration).count()},
                {"batches", counts.Batches},
                {"mismatches", counts.Mismatches}};
  return result;
}

DiagnosticResult testCPUStress(Runner& runner) {
  return testCPUStress(runner, {.Duration = cpuStressDuration(runner.Config),
                                .Workers = logicalProcessorCount(),
                                .Batch = cpuBatchSum,
                                .Progress = runner.Live});
}

DiagnosticResult testCPUStress(Runner& runner,
                               const CPUStressOptions& options) {
  Clock::time_point start = Clock::now();
  CPUStressCounts counts = runCPUWorkers(options, runner.Stop);
  DiagnosticResult result = judgeCPUStress(options, counts);
  result.DurationSeconds = secondsSince(start);
  // Mismatches seen before a stop are a finding; a clean part of a run
  // proves nothing.
  if (stopRequested(runner.Stop)) {
    int64_t ran = static_cast<int64_t>(result.DurationSeconds);
    int64_t asked = (options.Duration.count() + 500) / 1000;
    result = stoppedResult(std::move(result), runner.Stop->signalNumber(),
                           compactSeconds(ran) + " of " +
                               compactSeconds(asked) + " of the workload");
  }
  return result;
}

}  // namespace quav
