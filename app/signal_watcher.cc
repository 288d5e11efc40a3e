// Tested by tests/app/signal_watcher_test.cc and the end-to-end tests.
#include "app/signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace quav {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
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
  sigset_t set = stopSignals();
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return nullptr;
  // Never freed: the thread may still be waiting while the process exits.
  auto* watcher = new SignalWatcher;
  try {
    std::thread([watcher] { watcher->watch(); }).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    delete watcher;
    return nullptr;
  }
  pthread_atfork(nullptr, nullptr, unblockInChild);
  return watcher;
}

void SignalWatcher::armStop(const std::string& remove_on_exit) {
  remove_on_exit_ = remove_on_exit;
  armed_.store(true, std::memory_order_release);
}

void SignalWatcher::watch() {
  const sigset_t set = stopSignals();
  while (true) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    // Nothing claimed yet: nothing to close, post or keep.
    if (!armed_.load(std::memory_order_acquire)) _exit(128 + signal_number);
    if (!flag_.requested()) {
      flag_.request(signal_number);
      continue;
    }
    // Asked twice: end now. Only unlink and _exit, which take no lock the
    // stopping run might hold; the path was prepared when the stop was
    // armed.
    if (!remove_on_exit_.empty()) unlink(remove_on_exit_.c_str());
    _exit(128 + signal_number);
  }
}

}  // namespace quav
