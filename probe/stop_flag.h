// A request to stop the run early. One watcher sets it when a stop signal
// arrives; the step loop, long checks and runCommand read it. Reading is one
// relaxed atomic load, cheap enough for any loop that checks it between
// blocks of work (never per byte).
#pragma once

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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
  // A second, separate request: the program is ending at once, and work
  // still under way (a request to the server) is given up.
  void force(int signal_number) noexcept {
    request(signal_number);
    forced_.store(true, std::memory_order_relaxed);
  }
  bool forced() const noexcept {
    return forced_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int> signal_{0};
  std::atomic<bool> forced_{false};
};

// True when `stop` is set and has been requested; a null flag never is.
inline bool stopRequested(const StopFlag* stop) noexcept {
  return stop != nullptr && stop->requested();
}

// The name a stop signal is known by: "SIGINT", "SIGTERM", "SIGHUP";
// "signal N" for any other number.
inline std::string signalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal " + std::to_string(signal_number);
}

// Sleeps for `span`, waking every 100 ms or less to look at `stop`. Returns
// false when the stop was requested before the whole span had passed.
inline bool sleepUnlessStopped(std::chrono::nanoseconds span,
                               const StopFlag* stop) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{100};
  const Clock::time_point end = Clock::now() + span;
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    if (stopRequested(stop)) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(end - now, kSlice));
  }
  return !stopRequested(stop);
}

}  // namespace quav
