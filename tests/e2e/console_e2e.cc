// Consoles that stop reading: an SSH session that stalls leaves the
// program's terminal full, Ctrl-S pauses it. Neither may stop, slow or lose
// a run or its stop. Also a start with the standard descriptors closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace quav {
namespace {

using namespace e2e;
using std::chrono::milliseconds;

constexpr const char* kReports[] = {"run-log.txt", "raw-data.json",
                                    "test-results.html", "system-info.html"};

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The client with standard output and standard error on a pseudo-terminal
// (TERM=xterm, so the live line is drawn). The terminal starts full and is
// never read, or is read until pause() sends Ctrl-S.
class TerminalClient {
 public:
  enum class Start { kFull, kReading };
  TerminalClient(const std::vector<std::string>& args, Start start) {
    winsize size{.ws_row = 24, .ws_col = 100};
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    if (start == Start::kFull) fill();
    if (start == Start::kReading)
      reader_ = std::thread([this] {
        char buffer[4096];
        while (reading_.load() && ::read(master_, buffer, sizeof buffer) > 0) {
        }
      });
    pid_ = forkKeptChild();
    if (pid_ == 0) {
      dup2(slave_, 1);
      dup2(slave_, 2);
      setenv("TERM", "xterm", 1);
      execClient(args);
    }
    started_ = Clock::now();
  }
  ~TerminalClient() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reapKeptChild(pid_);
    }
    reading_ = false;
    close(slave_);
    if (reader_.joinable()) {
      (void)!write(master_, "\x11", 1);  // let the reader see the close
      reader_.join();
    }
    close(master_);
  }
  // Ctrl-S, and nothing is read from here on.
  void pause() {
    reading_ = false;
    (void)!write(master_, "\x13", 1);
  }
  void signal(int signal_number) { kill(pid_, signal_number); }
  // The exit code, or -1 when the client has not ended within `limit`.
  int finish(Clock::duration limit) {
    const int code = awaitKeptChild(pid_, limit);
    if (code != -1) pid_ = -1;
    return code;
  }
  Clock::time_point started() const { return started_; }

 private:
  // Writes into the terminal until it takes no more, through a descriptor
  // of the test's own (the client's stays blocking, as a login's is). The
  // terminal moves what it holds along a moment later and then takes more,
  // so this goes on until a pause makes no more room.
  void fill() {
    int fd = open(ptsname(master_), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    std::string block(256, 'x');
    for (bool took = true; fd >= 0 && took;) {
      took = false;
      while (write(fd, block.data(), block.size()) > 0) took = true;
      std::this_thread::sleep_for(milliseconds(200));
    }
    if (fd >= 0) close(fd);
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> reading_{true};
  std::thread reader_;
  Clock::time_point started_;
};

class ConsoleTest : public SessionTest {
 protected:
  static nlohmann::json thermalSession() {
    return {{"scan_type", "thermal"},
            {"config", {{"display_name", "Thermal check"}}}};
  }

  // Waits until the status post for `step` has been made.
  bool waitForPost(const std::string& code, const std::string& step) {
    for (int i = 0; i < 6000; ++i) {
      try {
        for (const auto& post : statusPosts(code))
          if (post["progress_detail"] == step) return true;
      } catch (const nlohmann::json::exception&) {
        // a line caught half-written
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Each result's name and status, from the run's raw-data.json.
  static std::vector<std::string> verdicts(const fs::path& dir) {
    nlohmann::json raw =
        nlohmann::json::parse(testing::readWhole(dir / "raw-data.json"));
    std::vector<std::string> out;
    for (const auto& result : raw["results"])
      out.push_back(result["name"].get<std::string>() + ": " +
                    result["status"].get<std::string>());
    return out;
  }

  // A run stopped by SIGHUP: all four reports on disk and on the server,
  // the session closed "failed".
  void expectStoppedAndUploaded(const fs::path& dir, const std::string& code) {
    for (const char* name : kReports)
      EXPECT_TRUE(fs::exists(dir / name)) << code << " " << name;
    EXPECT_NE(testing::readWhole(dir / "run-log.txt")
                  .find("Run interrupted by SIGHUP"),
              std::string::npos);
    EXPECT_EQ(
        listDirectory(data_.str() + "/received/" + code + "/reports").size(),
        4u);
    std::vector<nlohmann::json> posts = statusPosts(code);
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back()["status"], "failed");
  }
};

// A full terminal that is never read: the run ends as it does on a pipe,
// with the same verdicts and in about the same time.
TEST_F(ConsoleTest, AFullTerminalNeitherHoldsNorChangesTheRun) {
  addSession("PIPE1", gpuSession());
  const Clock::time_point piped_start = Clock::now();
  ClientRun piped = runClient("PIPE1");
  const long long piped_ms = msSince(piped_start);
  ASSERT_EQ(piped.command.ExitCode, 0) << piped.command.Stderr;

  addSession("FULL2", gpuSession());
  testing::TempDir out;
  ClientEnvironment environment(server_->port(), data_, host_);
  TerminalClient client({"--output", out.str(), "--code", "FULL2"},
                        TerminalClient::Start::kFull);
  int code = client.finish(seconds(60));
  const long long full_ms = msSince(client.started());
  std::printf("piped run %lld ms, run on a full terminal %lld ms\n", piped_ms,
              full_ms);
  ASSERT_EQ(code, 0) << testing::readWhole(out.path() / "run-log.txt");
  EXPECT_LT(full_ms, piped_ms + 5000);
  EXPECT_EQ(verdicts(out.path()), verdicts(out_.path()));
  std::vector<nlohmann::json> posts = statusPosts("FULL2");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back()["status"], "complete");
}

// A stop while the terminal is stalled (full, or paused with Ctrl-S during
// the CPU workload) ends as any stop: reports on disk at once, uploaded,
// the session closed.
TEST_F(ConsoleTest, AStopDuringAStalledTerminalSavesAndUploadsTheReports) {
  struct Case {
    const char* code;
    TerminalClient::Start start;
  } cases[] = {{"STFUL", TerminalClient::Start::kFull},
               {"XOFF1", TerminalClient::Start::kReading}};
  for (const Case& c : cases) {
    addSession(c.code, thermalSession());
    testing::TempDir out;
    ClientEnvironment environment(server_->port(), data_, host_);
    TerminalClient client({"--output", out.str(), "--code", c.code}, c.start);
    ASSERT_TRUE(waitForPost(c.code, "CPU sustained workload")) << c.code;
    if (c.start == TerminalClient::Start::kReading) client.pause();
    // The live line redraws meanwhile, into a terminal that takes nothing.
    std::this_thread::sleep_for(milliseconds(2000));
    const Clock::time_point hangup = Clock::now();
    client.signal(SIGHUP);
    while (!fs::exists(out / "raw-data.json") && msSince(hangup) < 30000)
      std::this_thread::sleep_for(milliseconds(10));
    const long long reports_ms = msSince(hangup);
    int code = client.finish(seconds(60));
    std::printf("%s: reports on disk %lld ms, exit %lld ms after SIGHUP\n",
                c.code, reports_ms, msSince(hangup));
    EXPECT_EQ(code, 128 + SIGHUP) << c.code;
    EXPECT_LT(reports_ms, 2000) << c.code;
    expectStoppedAndUploaded(out.path(), c.code);
  }
}

// Started with standard output and error closed (`>&- 2>&-`): the run
// log and the reports are whole, and no console text went into them.
TEST_F(ConsoleTest, ClosedStandardDescriptorsTakeNothingOver) {
  addSession("CLOSD", gpuSession());
  ClientEnvironment environment(server_->port(), data_, host_);
  pid_t pid = fork();
  if (pid == 0) {
    close(1);
    close(2);
    execl(QUAV_E2E_CLIENT, QUAV_E2E_CLIENT, "--output", out_.str().c_str(),
          "--code", "CLOSD", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const char* name : kReports) {
    std::string text = testing::readWhole(out_ / name);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find("Loading session"), std::string::npos) << name;
    EXPECT_EQ(text.find("[  5%]"), std::string::npos) << name;
  }
  EXPECT_NE(testing::readWhole(out_ / "run-log.txt")
                .find("Server acknowledged report upload."),
            std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(
                testing::readWhole(out_ / "raw-data.json"))["session_code"],
            "CLOSD");
}

}  // namespace
}  // namespace quav
