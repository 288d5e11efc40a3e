// Waiting on a call that may never return: statfs on a share whose server
// has gone, a directory read on a disk that no longer answers. The call runs
// on a helper thread; the caller waits for at most a time limit, or until a
// stop is requested, and leaves the helper behind when it gives up.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "probe/stop_flag.h"

namespace quav {

enum class WaitEnd { Answered, TimedOut, Stopped };

template <typename T>
struct BoundedAnswer {
  WaitEnd End = WaitEnd::TimedOut;
  T Value{};  // set when End is Answered
};

// Runs `call` (copied to the helper, which may outlive this function) and
// waits at most `limit` for its answer, looking at `stop` (may be null)
// every 50 ms. Without a thread to run it on, the answer is TimedOut:
// better unknown than a hang.
template <typename T, typename Call>
BoundedAnswer<T> callWithin(Call call, std::chrono::milliseconds limit,
                            const StopFlag* stop = nullptr) {
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    std::optional<T> value;
  };
  if (stopRequested(stop)) return {.End = WaitEnd::Stopped};
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, call = std::move(call)]() mutable {
      T value = call();
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->value = std::move(value);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  constexpr std::chrono::milliseconds kSlice{50};
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(shared->mu);
  while (!shared->value) {
    if (stopRequested(stop)) return {.End = WaitEnd::Stopped};
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return {.End = WaitEnd::TimedOut};
    shared->done.wait_for(
        lock, std::min<std::chrono::steady_clock::duration>(end - now, kSlice));
  }
  return {.End = WaitEnd::Answered, .Value = std::move(*shared->value)};
}

}  // namespace quav
