// Processor checks: the inventory from /proc/cpuinfo, the single-threaded
// prime count and the timed workload on every logical processor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace quav {

// What /proc/cpuinfo says about the processor, with the logical-processor
// count from the affinity set.
struct CPUInventory {
  std::string Model = "Unknown";
  std::string Vendor = "Unknown";
  int64_t Packages = 1;              // distinct "physical id" values, or 1
  int64_t PhysicalCores = 0;         // cores per package x packages, or logical
  int64_t LogicalProcessors = 0;     // the process's affinity set at start
  std::vector<std::string> Flags{};  // distinct words, ascending byte order
};

// Returns the inventory of a /proc/cpuinfo text. Missing keys leave model
// and vendor "Unknown"; never fails.
CPUInventory parseCPUInfo(std::string_view text, int64_t logical_processors);

// The "CPU" inventory section and the INFO result for `inventory`;
// `cpuinfo` is kept in Raw.
InventorySection cpuSection(const CPUInventory& inventory);
DiagnosticResult judgeCPUInventory(const CPUInventory& inventory,
                                   std::string cpuinfo);

// Reads /proc/cpuinfo, appends the "CPU" section and returns INFO; returns
// INCOMPLETE (and appends nothing) when the file cannot be read.
DiagnosticResult testCPUInventory(Runner& runner);

// Returns the number of primes up to `limit` inclusive by a sieve.
int64_t countPrimes(int64_t limit);
// PASS when `count` is the known 78,498 primes through 1,000,000, else FAIL.
DiagnosticResult judgePrimeCount(int64_t count);
DiagnosticResult testPrimeCalculation(Runner& runner);

// The sum of i x i for i = 1 to 500,000 in unsigned 64-bit arithmetic,
// computed afresh on every call.
inline constexpr uint64_t kCPUBatchExpected = 41666791666750000ULL;
uint64_t cpuBatchSum() noexcept;

// Returns the requested workload length: CPUStressMinutes minutes when 1 or
// more, else 120 s for "thermal", 30 s for "hardware", 20 s otherwise.
std::chrono::seconds cpuStressDuration(const SessionConfig& config);

struct CPUStressOptions {
  std::chrono::milliseconds Duration{};
  int Workers = 1;
  uint64_t (*Batch)() noexcept = cpuBatchSum;
  // Receives the batch and mismatch counts as they grow; may be null.
  ProgressSink* Progress = nullptr;
};

struct CPUStressCounts {
  uint64_t Batches = 0;
  uint64_t Mismatches = 0;
};

// Runs `options.Workers` threads, each computing batches until the deadline
// (or until `stop` is requested) and comparing them with kCPUBatchExpected;
// returns after every worker has ended. A failure to start a thread stops
// the started ones early and is rethrown once they have ended.
CPUStressCounts runCPUWorkers(const CPUStressOptions& options,
                              const StopFlag* stop = nullptr);

// The result for a workload of the requested `duration`.
DiagnosticResult judgeCPUStress(const CPUStressOptions& options,
                                const CPUStressCounts& counts);

// Loads every logical processor for the session's duration; a stop request
// ends it within one batch with the interrupted result.
DiagnosticResult testCPUStress(Runner& runner);
// The same with the duration, worker count and batch given.
DiagnosticResult testCPUStress(Runner& runner, const CPUStressOptions& options);

}  // namespace quav
