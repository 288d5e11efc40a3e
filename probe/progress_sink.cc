// Tested through tests/runner/live_line_test.cc.
#include "probe/progress_sink.h"

namespace quav {

void ProgressSink::beginPhase(WorkPhase phase) {
  phase.Started = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = std::move(phase);
  Done.store(0, std::memory_order_relaxed);
  Errors.store(0, std::memory_order_relaxed);
}

WorkSnapshot ProgressSink::snapshot() const {
  // Under the lock, so a phase is never shown with the counters of the one
  // before it.
  std::lock_guard<std::mutex> lock(mu_);
  return {.Phase = phase_,
          .Done = Done.load(std::memory_order_relaxed),
          .Errors = Errors.load(std::memory_order_relaxed)};
}

}  // namespace quav
