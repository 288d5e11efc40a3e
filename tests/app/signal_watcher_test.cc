// Each case runs in a child process: the watcher blocks signals for the
// whole process and ends it with _exit, which the test runner must not see.
#include "app/signal_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/session.h"
#include "model/run_logger.h"
#include "probe/output_dir.h"
#include "probe/readers.h"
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
    watcher->armStop();
    kill(getpid(), SIGTERM);
    if (!waitForStop(*watcher)) return 3;
    return watcher->flag().signalNumber() == SIGTERM ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

// The run's output as the watcher sees it: a directory this run made, its
// run log, the disk test's file and the hand-off.
struct WatchedRun {
  explicit WatchedRun(const std::string& path) {
    dir = std::move(openOutputDirectory(path, true).value);
    log = std::move(NewRunLogger(*dir, false).value);
    hand_off = std::make_unique<OutputHandOff>(*dir, *log);
    testing::writeFile(path + "/.quav-disk-test.bin", "partly written");
  }
  std::unique_ptr<OutputDirectory> dir;
  std::unique_ptr<RunLogger> log;
  std::unique_ptr<OutputHandOff> hand_off;
};

uid_t ownerOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_uid;
}

// Each row: the signals sent after arming, `gap` apart, and how the child
// ends: 0 when it was left to finish the run, else 128 + the signal that
// forced the exit.
TEST(SignalWatcher, ASeparateSecondSignalForcesTheExitWithTheOutputHandedOver) {
  struct Case {
    const char* label;
    std::vector<int> signals;
    std::chrono::milliseconds gap;
    int code;
  } cases[] = {
      {"the same signal relayed", {SIGHUP, SIGHUP},
       std::chrono::milliseconds(5), 0},
      {"a different signal", {SIGINT, SIGHUP}, std::chrono::milliseconds(5),
       128 + SIGHUP},
      {"the same signal later", {SIGINT, SIGINT},
       kSameEventWindow + std::chrono::milliseconds(300), 128 + SIGINT},
  };
  testing::ScopedEnv uid("SUDO_UID", "65534"), gid("SUDO_GID", "65534");
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string out = dir.str() + "/out";
    int code = inChild([&] {
      SignalWatcher* watcher = SignalWatcher::start();
      if (watcher == nullptr) return 2;
      WatchedRun run(out);
      watcher->setOutput(run.dir.get(), run.hand_off.get(),
                         ".quav-disk-test.bin");
      watcher->armStop();
      for (int signal_number : c.signals) {
        kill(getpid(), signal_number);
        if (!waitForStop(*watcher)) return 3;
        std::this_thread::sleep_for(c.gap);
      }
      // As the stopping run does once its reports are written.
      run.hand_off->run();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return 0;
    });
    EXPECT_EQ(code, c.code) << c.label;
    if (c.code == 0) continue;
    EXPECT_FALSE(std::filesystem::exists(out + "/.quav-disk-test.bin"))
        << c.label;
    EXPECT_EQ(ownerOf(out), 65534u) << c.label;
    EXPECT_EQ(ownerOf(out + "/run-log.txt"), 65534u) << c.label;
  }
}

// Writes into `fd` until it takes no more, then makes it blocking again:
// the next write waits for a reader that never comes.
void fillUp(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

// A forced exit while the run is stuck: a log line waits on a sick disk
// (here a full pipe) with the log held, a console write waits on a
// terminal that takes nothing with standard output's lock held, and a
// report is half written. The program still ends within the bound,
// leaving no temporary file behind and the rest handed over.
TEST(SignalWatcher, AForcedExitEndsOnTimeWhateverTheRunIsStuckOn) {
  testing::ScopedEnv uid("SUDO_UID", "65534"), gid("SUDO_GID", "65534");
  testing::TempDir dir;
  const std::string out = dir.str() + "/out";
  const auto started = std::chrono::steady_clock::now();
  int code = inChild([&] {
    SignalWatcher* watcher = SignalWatcher::start();
    if (watcher == nullptr) return 2;
    WatchedRun run(out);
    int log_pipe[2], master = -1, terminal = -1;
    if (pipe(log_pipe) != 0 ||
        openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0)
      return 4;
    fillUp(log_pipe[1]);
    fillUp(terminal);
    dup2(terminal, 1);
    RunLogger stuck_log(log_pipe[1], false);
    OutputHandOff hand_off(*run.dir, stuck_log);
    Result<OutputFile> half_written = run.dir->create("raw-data.json", 0640);
    if (half_written.error) return 5;
    watcher->setOutput(run.dir.get(), &hand_off, ".quav-disk-test.bin");
    watcher->armStop();
    std::thread([&] { stuck_log.Line("Reports created"); }).detach();
    std::thread([] {
      std::fputs("[ 95%] Creating reports\n", stdout);
      std::fflush(stdout);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), SIGINT);
    if (!waitForStop(*watcher)) return 3;
    kill(getpid(), SIGTERM);
    while (true) pause();
    return 6;
  });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::printf("forced exit of a stuck run after %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_LT(took, kForcedExitBound + std::chrono::milliseconds(1000));
  for (const std::string& name : listDirectory(out))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  EXPECT_EQ(ownerOf(out), 65534u);
  EXPECT_EQ(ownerOf(out + "/run-log.txt"), 65534u);
}

TEST(SignalWatcher, BeforeArmingASignalHandsOverWhatWasMade) {
  testing::TempDir dir;
  const std::string out = dir.str() + "/out";
  testing::ScopedEnv uid("SUDO_UID", "65534"), gid("SUDO_GID", "65534");
  int code = inChild([&] {
    SignalWatcher* watcher = SignalWatcher::start();
    if (watcher == nullptr) return 2;
    WatchedRun run(out);
    watcher->setOutput(run.dir.get(), run.hand_off.get());
    kill(getpid(), SIGTERM);
    pause();
    return 3;
  });
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_EQ(ownerOf(out), 65534u);
  EXPECT_NE(testing::readWhole(out + "/run-log.txt")
                .find("Report ownership assigned to UID 65534 GID 65534."),
            std::string::npos);
}

TEST(SignalWatcher, SignalsIgnoredAtStartStayIgnoredAndSoDoesSIGPIPE) {
  int code = inChild([] {
    signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    SignalWatcher* watcher = SignalWatcher::start();
    if (watcher == nullptr) return 2;
    kill(getpid(), SIGHUP);
    kill(getpid(), SIGPIPE);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still here, and SIGINT still ends the program.
    kill(getpid(), SIGINT);
    pause();
    return 3;
  });
  EXPECT_EQ(code, 128 + SIGINT);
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
