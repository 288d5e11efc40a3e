// Stop signals (SIGINT, SIGTERM, SIGHUP). They are blocked in every thread
// and taken by one watcher thread with sigwait, so no code of ours ever runs
// in a signal handler. A stop signal the program inherited as ignored stays
// ignored (nohup works), and SIGPIPE is ignored: a console whose reader is
// gone must not end the run. Until the session is claimed a signal ends the
// program at once; once it is claimed the first signal asks the run to stop
// (the step loop, the long checks and the server client read the flag) and a
// second one ends the program. The same signal again within
// kSameEventWindow of the first is taken for the same event, relayed by a
// parent such as sudo, and ignored.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "probe/stop_flag.h"

namespace quav {

class OutputDirectory;
class OutputHandOff;

// How long a repeat of the first stop signal counts as the same event.
inline constexpr std::chrono::milliseconds kSameEventWindow{2000};
// How long a forced exit waits for the stopping run to have its reports on
// disk and handed over.
inline constexpr std::chrono::milliseconds kForcedExitWait{5000};
// How long a forced exit takes at most, whatever the output disk and the
// console do: clean-up still under way then is abandoned.
inline constexpr std::chrono::milliseconds kForcedExitBound{7000};

class SignalWatcher {
 public:
  // Ignores SIGPIPE, blocks the stop signals that are not ignored and
  // starts the watcher thread. Must be called before any other thread
  // starts, since threads inherit the blocked set; children started later
  // get the signals unblocked again. Returns null, with the signals left as
  // they were, when no thread can be started. The watcher lives until the
  // process ends.
  static SignalWatcher* start();

  // What an exit by signal hands over, and where the disk test's temporary
  // file `disk_file` (one name) would be: set once the run log is open,
  // cleared (null) before they go away. A signal meanwhile waits for the
  // call to return.
  void setOutput(OutputDirectory* dir, OutputHandOff* hand_off,
                 const std::string& disk_file = "");

  // From now on the first signal requests a stop instead of ending the
  // program. A further, separate signal forces the exit: it kills the
  // running tools with their process groups, removes the disk test's file,
  // waits up to kForcedExitWait for the output to be handed over (the
  // stopped run writes its reports first), removes what is still half
  // written, hands the rest over itself if that has not happened, and ends
  // the program with 128 + its number, within kForcedExitBound in any
  // case.
  void armStop();

  const StopFlag& flag() const { return flag_; }

  // When a signal is ending the program, waits for that exit, which comes
  // within kForcedExitBound: a run whose work the exit cut short must not
  // end first with a code and messages of its own ("Unable to load
  // session: ... stopped", exit 1). Returns at once otherwise.
  void awaitForcedExit() const;

 private:
  SignalWatcher() = default;
  [[noreturn]] void watch(sigset_t set);
  // Ends the program as the signal `signal_number` asks: at once, leaving
  // the output handed over.
  [[noreturn]] void exitNow(int signal_number);
  void removeDiskFile();

  StopFlag flag_;
  std::atomic<bool> armed_{false};
  std::mutex output_mu_;  // guards the three below
  OutputDirectory* dir_ = nullptr;
  OutputHandOff* hand_off_ = nullptr;
  std::string disk_file_;
};

}  // namespace quav
