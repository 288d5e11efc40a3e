// Stop signals (SIGINT, SIGTERM, SIGHUP). They are blocked in every thread
// and taken by one watcher thread with sigwait, so no code of ours ever runs
// in a signal handler. Until the session is claimed a signal ends the
// program at once; once it is claimed the first signal asks the run to stop
// (the step loop and the long checks read the flag through the Runner) and a
// second one ends the program at once.
#pragma once

#include <string>

#include "probe/stop_flag.h"

namespace quav {

class SignalWatcher {
 public:
  // Blocks the stop signals and starts the watcher thread. Must be called
  // before any other thread starts, since threads inherit the blocked set;
  // children started later get the signals unblocked again. Returns null,
  // with the signals left as they were, when no thread can be started.
  // The watcher lives until the process ends.
  static SignalWatcher* start();

  // From now on the first signal requests a stop instead of ending the
  // program. A further signal removes `remove_on_exit` (when not empty) and
  // then ends the program at once with 128 + its number. Call once.
  void armStop(const std::string& remove_on_exit);

  const StopFlag& flag() const { return flag_; }

 private:
  SignalWatcher() = default;
  [[noreturn]] void watch();

  StopFlag flag_;
  std::atomic<bool> armed_{false};
  std::string remove_on_exit_;  // fixed before armed_ is set
};

}  // namespace quav
