// Each case runs in a child process: the watcher blocks signals for the
// whole process and ends it with _exit, which the test runner must not see.
#include "app/signal_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/test_support.h"

namespace quav {
namespace {

// Runs `body` in a child and returns its exit code, or 1000 + the signal
// that killed it. A child that hangs is ended by an alarm after 10 s.
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Waits up to 5 s for the watcher to have taken the stop request.
bool waitForStop(const SignalWatcher& watcher) {
  for (int i = 0; i < 500 && !watcher.flag().requested(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return watcher.flag().requested();
}

TEST(SignalWatcher, BeforeArmingASignalEndsTheProgramAtOnce) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    int code = inChild([&] {
      if (SignalWatcher::start() == nullptr) return 2;
      kill(getpid(), signal_number);
      pause();
      return 3;
    });
    EXPECT_EQ(code, 128 + signal_number) << signalName(signal_number);
  }
}

TEST(SignalWatcher, OnceArmedTheFirstSignalOnlyRequestsAStop) {
  int code = inChild([] {
    SignalWatcher* watcher = SignalWatcher::start();
    if (watcher == nullptr) return 2;
    watcher->armStop("");
    kill(getpid(), SIGTERM);
    if (!waitForStop(*watcher)) return 3;
    return watcher->flag().signalNumber() == SIGTERM ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

TEST(SignalWatcher, ASecondSignalRemovesTheDiskFileAndEndsAtOnce) {
  testing::TempDir dir;
  const std::string file = (dir / ".quav-disk-test.bin").string();
  testing::writeFile(file, "partly written");
  int code = inChild([&] {
    SignalWatcher* watcher = SignalWatcher::start();
    if (watcher == nullptr) return 2;
    watcher->armStop(file);
    kill(getpid(), SIGINT);
    if (!waitForStop(*watcher)) return 3;
    // The run is stuck stopping; the technician presses Ctrl-C again.
    kill(getpid(), SIGHUP);
    pause();
    return 4;
  });
  EXPECT_EQ(code, 128 + SIGHUP);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SignalWatcher, ToolsWeStartDoNotInheritTheBlockedSignals) {
  int code = inChild([] {
    if (SignalWatcher::start() == nullptr) return 2;
    sigset_t ours;
    pthread_sigmask(SIG_BLOCK, nullptr, &ours);
    if (!sigismember(&ours, SIGINT)) return 3;
    pid_t tool = fork();
    if (tool == 0) {
      sigset_t theirs;
      pthread_sigmask(SIG_BLOCK, nullptr, &theirs);
      _exit(sigismember(&theirs, SIGINT) || sigismember(&theirs, SIGTERM) ||
                    sigismember(&theirs, SIGHUP)
                ? 1
                : 0);
    }
    int status = 0;
    waitpid(tool, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quav
