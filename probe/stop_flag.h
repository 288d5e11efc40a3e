// A request to stop the run early. One watcher sets it when a stop signal
// arrives; the step loop, long checks and runCommand read it. Reading is one
// relaxed atomic load, cheap enough for any loop that checks it between
// blocks of work (never per byte).
#pragma once

#include <atomic>

namespace quav {

class StopFlag {
 public:
  // Records the request; the first signal number wins.
  void request(int signal_number) noexcept {
    int none = 0;
    signal_.compare_exchange_strong(none, signal_number,
                                    std::memory_order_relaxed);
  }
  bool requested() const noexcept {
    return signal_.load(std::memory_order_relaxed) != 0;
  }
  // The signal that asked for the stop; 0 when none has.
  int signalNumber() const noexcept {
    return signal_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int> signal_{0};
};

// True when `stop` is set and has been requested; a null flag never is.
inline bool stopRequested(const StopFlag* stop) noexcept {
  return stop != nullptr && stop->requested();
}

}  // namespace quav
