// Tested by tests/app/signal_watcher_test.cc and the end-to-end tests.
#include "app/signal_watcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/session.h"
#include "probe/console_writer.h"
#include "probe/output_dir.h"
#include "probe/processes.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

// How long a forced exit spends killing tools and what they started.
constexpr std::chrono::milliseconds kEndToolsLimit{500};
// How long it waits for a file being created or renamed, for the run log
// when another thread holds it, and for the console to take what is left.
constexpr std::chrono::milliseconds kSealWait{500};
constexpr std::chrono::milliseconds kLogWait{300};
constexpr std::chrono::milliseconds kConsoleWait{200};

// Ends the process with `code` once kForcedExitBound has passed, from a
// thread of its own; false when it cannot be started.
bool startExitDeadline(int code) {
  try {
    std::thread([code] {
      std::this_thread::sleep_for(kForcedExitBound);
      _exit(code);
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The stop signals this process takes: those it did not inherit as ignored.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN)
      continue;
    sigaddset(&set, signal_number);
  }
  return set;
}

// A tool we start must be stoppable by these signals like any other
// program, so a child does not keep our blocked set.
void unblockInChild() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

SignalWatcher* SignalWatcher::start() {
  // A write to a pipe whose reader is gone fails with EPIPE instead of
  // ending the program; tools get the default back when they start.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = watchedSignals();
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return nullptr;
  // Never freed: the thread may still be waiting while the process exits.
  auto* watcher = new SignalWatcher;
  try {
    std::thread([watcher, set] { watcher->watch(set); }).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    delete watcher;
    return nullptr;
  }
  pthread_atfork(nullptr, nullptr, unblockInChild);
  return watcher;
}

void SignalWatcher::setOutput(OutputDirectory* dir, OutputHandOff* hand_off,
                              const std::string& disk_file) {
  std::lock_guard<std::mutex> lock(output_mu_);
  dir_ = dir;
  hand_off_ = hand_off;
  disk_file_ = disk_file;
}

void SignalWatcher::armStop() { armed_.store(true, std::memory_order_release); }

void SignalWatcher::awaitForcedExit() const {
  if (!flag_.forced()) return;
  // The watcher's own bound ends the process; this thread only waits.
  while (true) std::this_thread::sleep_for(kForcedExitBound);
}

void SignalWatcher::removeDiskFile() {
  if (dir_ != nullptr && !disk_file_.empty())
    unlinkat(dir_->fd(), disk_file_.c_str(), 0);
}

void SignalWatcher::exitNow(int signal_number) {
  flag_.force(signal_number);
  const int code = 128 + signal_number;
  // Everything below may wait on the output disk (a dead NFS server, a
  // failing drive) or on a thread stuck there; none of it may hold the exit
  // past its bound. Without a thread for the deadline only the tools end.
  if (!startExitDeadline(code)) {
    endAllTools(kEndToolsLimit);
    _exit(code);
  }
  // First of all, so that nothing the run started outlives it.
  endAllTools(kEndToolsLimit);
  // Held to the end: the output must not go away under us.
  std::lock_guard<std::mutex> lock(output_mu_);
  removeDiskFile();
  if (hand_off_ != nullptr) {
    // A stopped run writes its reports and hands them over within a
    // second or two; wait for that rather than leave them half made.
    if (armed_.load(std::memory_order_acquire))
      hand_off_->waitDone(kForcedExitWait);
    // Whatever the run is still writing is removed and nothing more
    // appears, so what is handed over is all there is.
    if (dir_ != nullptr) dir_->seal(kSealWait);
    hand_off_->runForced(kLogWait);
  }
  // The disk test may have been between its check of the flag and the
  // creation of its file.
  removeDiskFile();
  // Lines already printed reach a console that is reading.
  drainConsole(kConsoleWait, kConsoleWait);
  _exit(code);
}

void SignalWatcher::watch(sigset_t set) {
  Clock::time_point first_at{};
  while (true) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    // Nothing claimed yet: nothing to close or post; only hand over.
    if (!armed_.load(std::memory_order_acquire)) exitNow(signal_number);
    if (!flag_.requested()) {
      flag_.request(signal_number);
      first_at = Clock::now();
      continue;
    }
    // sudo without a terminal relays the signal that reached us directly,
    // and a session manager signals sudo and us together: one event.
    if (signal_number == flag_.signalNumber() &&
        Clock::now() - first_at < kSameEventWindow)
      continue;
    exitNow(signal_number);
  }
}

}  // namespace quav
