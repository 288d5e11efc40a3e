// What the end-to-end tests share: the reference server as a child
// process, the environment every client run gets, a client whose output is
// read as it comes, and the fixture that ties them together.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "probe/command.h"
#include "probe/processes.h"
#include "probe/readers.h"
#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav::e2e {

namespace fs = std::filesystem;
using std::chrono::seconds;

// fork(2) for a child the test keeps beside the commands it runs (the
// server, a client it watches): registered as a running tool, so that the
// sweep after a runCommand() never takes it for an orphan of that command,
// as it would when both started in the same clock tick.
inline pid_t forkKeptChild() { return forkTool(); }

// Reaps a child of forkKeptChild(); its status as waitpid(2) gives it.
inline int reapKeptChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  forgetTool(pid);
  return status;
}

// The reference server as a child process on a free loopback port.
class ReferenceServer {
 public:
  explicit ReferenceServer(const std::string& data_dir) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const int read_end = fds[0], write_end = fds[1];
    pid_ = forkKeptChild();
    if (pid_ == 0) {
      dup2(write_end, 1);
      close(read_end);
      execl(QUAV_REFERENCE_SERVER, QUAV_REFERENCE_SERVER, "--data",
            data_dir.c_str(), "--port", "0", "--print-ready",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(write_end);
    output_ = fdopen(read_end, "r");
    char line[256];
    while (output_ && std::fgets(line, sizeof line, output_)) {
      if (std::sscanf(line, "READY %d", &port_) == 1) break;
    }
  }
  ~ReferenceServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      reapKeptChild(pid_);
    }
    if (output_) std::fclose(output_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* output_ = nullptr;
};

struct ClientRun {
  CommandResult command;
  std::vector<std::string> lines;  // standard output, line by line
};

// What every client run is given: the loopback server and its certificate
// authority, the fixture host and no tools at all.
// `sudo_id`: SUDO_UID and SUDO_GID for the run, none when null.
struct ClientEnvironment {
  ClientEnvironment(int port, const testing::TempDir& data,
                    const testing::TempDir& host,
                    const char* sudo_id = nullptr)
      : url("QUAV_E2E_SERVER_URL",
            ("https://127.0.0.1:" + std::to_string(port)).c_str()),
        ca("SSL_CERT_FILE", (data.str() + "/tls/ca.crt").c_str()),
        root("QUAV_E2E_HOST_ROOT", host.str().c_str()),
        uid("SUDO_UID", sudo_id),
        gid("SUDO_GID", sudo_id) {}
  testing::ScopedEnv url, ca, root, uid, gid;
  testing::FakeTools no_tools;  // PATH holds no tool at all
};

using Clock = std::chrono::steady_clock;

// Waits up to `limit` for a child of forkKeptChild() to end and reaps it:
// its exit code (1000 + the signal's number when a signal ended it), or -1
// when it is still running then.
inline int awaitKeptChild(pid_t pid, Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  forgetTool(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Replaces this forked process with the client, run with `args`.
[[noreturn]] inline void execClient(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(QUAV_E2E_CLIENT)};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(QUAV_E2E_CLIENT, argv.data());
  _exit(127);
}

// How a LiveClient is started.
struct Launch {
  // SIGHUP ignored from the start, as nohup leaves it.
  bool IgnoreHangup = false;
  // When not empty: standard output goes through `tee TeeFile`, whose own
  // output is what the test reads (a technician's `| tee`).
  std::string TeeFile{};
};

// The client as a child process whose standard output is read as it comes,
// so that a test can act at a chosen point of the run.
class LiveClient {
 public:
  explicit LiveClient(const std::vector<std::string>& args,
                      const Launch& launch = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int client_out = fds[1];
    if (!launch.TeeFile.empty()) {
      int tee_in[2];
      if (pipe2(tee_in, O_CLOEXEC) != 0) return;
      tee_pid_ = forkKeptChild();
      if (tee_pid_ == 0) {
        dup2(tee_in[0], 0);
        dup2(fds[1], 1);
        execl("/usr/bin/tee", "tee", launch.TeeFile.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      close(tee_in[0]);
      close(fds[1]);
      client_out = tee_in[1];
    }
    pid_ = forkKeptChild();
    if (pid_ == 0) {
      dup2(client_out, 1);
      if (launch.IgnoreHangup) ::signal(SIGHUP, SIG_IGN);
      execClient(args);
    }
    close(client_out);
    fd_ = fds[0];
  }
  ~LiveClient() {
    for (pid_t* pid : {&pid_, &tee_pid_}) {
      if (*pid <= 0) continue;
      kill(*pid, SIGKILL);
      reapKeptChild(*pid);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until a line that contains `text` arrives; false when the output
  // ends or `limit` passes first.
  bool waitForLine(const std::string& text, Clock::duration limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (true) {
      for (; seen_ < lines.size(); ++seen_)
        if (lines[seen_].find(text) != std::string::npos) return ++seen_, true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - Clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
        return false;
    }
  }
  void signal(int signal_number) { kill(pid_, signal_number); }
  void signalTee(int signal_number) { kill(tee_pid_, signal_number); }
  pid_t pid() const { return pid_; }
  // Reads the rest of the output and returns the exit code (1000 + the
  // signal's number when a signal ended the client).
  int finish() {
    while (readSome(60000)) {
    }
    const int status = reapKeptChild(pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  std::vector<std::string> lines;  // complete lines read so far

 private:
  // Waits up to `timeout_ms` for output; false at its end or on time-out.
  bool readSome(int timeout_ms) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<size_t>(n));
    for (size_t at; (at = partial_.find('\n')) != std::string::npos;) {
      lines.push_back(partial_.substr(0, at));
      partial_.erase(0, at + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  pid_t tee_pid_ = -1;
  int fd_ = -1;
  std::string partial_;
  size_t seen_ = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ReferenceServer>(data_.str());
    ASSERT_GT(server_->port(), 0) << "reference server did not start";
  }

  void addSession(const std::string& code, const nlohmann::json& doc) {
    testing::writeFile(data_ / ("sessions/" + code + ".json"), doc.dump());
  }

  // `sudo_id`: SUDO_UID and SUDO_GID for the run, none when null.
  ClientRun runClient(const std::string& code, const char* sudo_id = nullptr) {
    ClientEnvironment environment(server_->port(), data_, host_, sudo_id);
    ClientRun run;
    run.command = runCommand(seconds(240), QUAV_E2E_CLIENT,
                             {"--output", out_.str(), "--code", code});
    run.lines = split(run.command.Stdout, '\n');
    return run;
  }

  std::vector<nlohmann::json> statusPosts(const std::string& code) {
    std::vector<nlohmann::json> posts;
    std::string text;
    readFile(data_.str() + "/received/" + code + "/status.jsonl", text);
    for (const std::string& line : split(text, '\n'))
      if (!trimSpace(line).empty()) posts.push_back(nlohmann::json::parse(line));
    return posts;
  }

  // A mode whose plan is short and needs nothing slow.
  static nlohmann::json gpuSession(nlohmann::json config = nlohmann::json::object()) {
    config["display_name"] = "GPU check";
    return {{"scan_type", "gpu"}, {"customer_name", "Ann"}, {"config", config}};
  }

  testing::TempDir data_, host_, out_;
  std::unique_ptr<ReferenceServer> server_;
};

}  // namespace quav::e2e
