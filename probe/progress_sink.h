// What a long check has done so far, for the live progress line. The check
// names its phase of work once (a pattern, a drive, the write or the read)
// and then only stores plain atomic counters between blocks of work; the
// line's ticker thread reads them a few times a second. Nothing here locks
// or calls the system per unit of work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quav {

// How the live line words a phase's counters.
enum class WorkKind {
  kElapsed,         // nothing counted: elapsed time (and time left)
  kMemoryPatterns,  // pattern Part/Parts Label, Done of Total bytes
  kDiskTest,        // Label ("write"/"read") Done/Total bytes and the rate
  kDriveRead,       // drive Part/Parts Label, position Done/Total
  kCPUWorkload,     // Done batches, Errors mismatches
  kMemoryHeld,      // Done of Total bytes obtained and filled
  kMemoryVerified,  // Total bytes held, Done bytes verified
};

struct WorkPhase {
  WorkKind Kind = WorkKind::kElapsed;
  std::string Label{};
  int Part = 0;
  int Parts = 0;
  uint64_t Total = 0;
  // When the work ends, for steps of a known length; none otherwise.
  std::optional<std::chrono::steady_clock::time_point> Deadline{};
  // Set by beginPhase: when the phase began (for rates).
  std::chrono::steady_clock::time_point Started{};
};

// One consistent look at a phase and its counters.
struct WorkSnapshot {
  WorkPhase Phase{};
  uint64_t Done = 0;
  uint64_t Errors = 0;
};

class ProgressSink {
 public:
  // Starts a new phase with both counters at 0; once per phase, never per
  // unit of work (it takes a lock).
  void beginPhase(WorkPhase phase);
  // The phase and the counters as they are now.
  WorkSnapshot snapshot() const;

  // Stored by the check between blocks, with relaxed order.
  std::atomic<uint64_t> Done{0};
  std::atomic<uint64_t> Errors{0};

 private:
  mutable std::mutex mu_;
  WorkPhase phase_{};
};

}  // namespace quav
