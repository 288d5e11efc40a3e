// Tested by tests/probe/command_test.cc.
#include "probe/command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "probe/host.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kStderrKeep = 32 * 1024;
// How long output pipes are still read after the child has ended: a helper
// that the tool forked may hold them open forever.
constexpr std::chrono::milliseconds kDrainGrace{250};

// Keeps the first and the last 32 KiB of a stream and counts the rest.
class HeadTailBuffer {
 public:
  void append(const char* data, size_t size) {
    size_t to_head = std::min(size, kStderrKeep - head_.size());
    head_.append(data, to_head);
    data += to_head;
    size -= to_head;
    if (size == 0) return;
    tail_.append(data, size);
    if (tail_.size() > 2 * kStderrKeep) trimTail();
  }
  std::string text() {
    trimTail();
    if (skipped_ == 0) return head_ + tail_;
    return head_ + strprintf("\n... omitting %llu bytes ...\n",
                             static_cast<unsigned long long>(skipped_)) +
           tail_;
  }

 private:
  void trimTail() {
    if (tail_.size() <= kStderrKeep) return;
    size_t drop = tail_.size() - kStderrKeep;
    skipped_ += drop;
    tail_.erase(0, drop);
  }
  std::string head_, tail_;
  uint64_t skipped_ = 0;
};

struct Pipe {
  int read_end = -1, write_end = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0], write_end = fds[1];
    return true;
  }
  void closeBoth() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
    read_end = write_end = -1;
  }
};

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const std::string& path, char* const argv[],
                            int out_fd, int err_fd, int status_fd) {
  setpgid(0, 0);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // Leave the child nothing of ours but 0-2 and the exec status pipe, which
  // closes itself on a successful exec.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != status_fd) close(fd);
  signal(SIGPIPE, SIG_DFL);
  execv(path.c_str(), argv);
  int error = errno;
  ssize_t ignored = write(status_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// Reads what is available on `fd` into `sink`; returns false at EOF/error.
template <typename Sink>
bool readSome(int fd, Sink&& sink) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink(buffer, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

struct Collected {
  std::string out;
  HeadTailBuffer err;
  int status = 0;
  bool exited = false;
  bool killed_at_limit = false;
};

void collect(pid_t pid, int out_fd, int err_fd, Clock::time_point deadline,
             Collected& c) {
  int fds[2] = {out_fd, err_fd};
  Clock::time_point drain_until{};
  while (fds[0] >= 0 || fds[1] >= 0 || !c.exited) {
    Clock::time_point now = Clock::now();
    if (!c.exited && now >= deadline && !c.killed_at_limit) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      c.killed_at_limit = true;
    }
    if (!c.exited && waitpid(pid, &c.status, WNOHANG) == pid) {
      c.exited = true;
      drain_until = Clock::now() + kDrainGrace;
      // Helpers left in the group after a kill go with it.
      if (c.killed_at_limit) kill(-pid, SIGKILL);
    }
    if (c.exited && Clock::now() >= drain_until) break;
    struct pollfd polls[2];
    int count = 0;
    for (int fd : fds)
      if (fd >= 0) polls[count++] = {fd, POLLIN, 0};
    int wait_ms = 20;
    if (count > 0) poll(polls, count, wait_ms);
    else usleep(wait_ms * 1000);
    for (int i = 0; i < count; ++i) {
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int fd = polls[i].fd;
      bool open = fd == out_fd
          ? readSome(fd, [&](const char* d, size_t n) { c.out.append(d, n); })
          : readSome(fd, [&](const char* d, size_t n) { c.err.append(d, n); });
      if (!open) {
        for (int& slot : fds)
          if (slot == fd) slot = -1;
      }
    }
  }
}

CommandResult startFailure(CommandResult result, const std::string& message,
                           Clock::time_point start) {
  result.ExitCode = -1;
  result.Stderr = message;
  result.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                          Clock::now() - start)
                          .count();
  return result;
}

}  // namespace

CommandResult runCommand(std::chrono::milliseconds limit,
                         const std::string& name,
                         const std::vector<std::string>& args) {
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + limit;
  CommandResult result;
  std::vector<std::string> words{name};
  words.insert(words.end(), args.begin(), args.end());
  result.Command = join(words, " ");

  std::string path = lookPath(name);
  if (path.empty()) {
    std::string message =
        name.find('/') == std::string::npos
            ? "exec: " + quoted(name) + ": executable file not found in $PATH"
            : "fork/exec " + name + ": no such executable file";
    return startFailure(result, message, start);
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Pipe out, err, status;
  if (!out.open() || !err.open() || !status.open()) {
    std::string message = std::string("pipe: ") + std::strerror(errno);
    out.closeBoth(), err.closeBoth(), status.closeBoth();
    return startFailure(result, message, start);
  }
  pid_t pid = fork();
  if (pid == 0) execChild(path, argv.data(), out.write_end, err.write_end,
                          status.write_end);
  close(out.write_end), close(err.write_end), close(status.write_end);
  out.write_end = err.write_end = status.write_end = -1;
  if (pid < 0) {
    std::string message = std::string("fork: ") + std::strerror(errno);
    out.closeBoth(), err.closeBoth(), status.closeBoth();
    return startFailure(result, message, start);
  }
  setpgid(pid, pid);  // also from here, so the group exists before a kill

  int exec_error = 0;
  ssize_t got;
  do {
    got = read(status.read_end, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  status.closeBoth();
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int ignored;
    waitpid(pid, &ignored, 0);
    out.closeBoth(), err.closeBoth();
    return startFailure(result,
                        "fork/exec " + path + ": " + std::strerror(exec_error),
                        start);
  }

  Collected c;
  collect(pid, out.read_end, err.read_end, deadline, c);
  out.closeBoth(), err.closeBoth();

  Clock::time_point end = Clock::now();
  result.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start)
          .count();
  result.Stdout = trimmed(c.out);
  bool success = WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0 &&
                 !c.killed_at_limit;
  if (success) return result;
  result.ExitCode = WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
  result.Stderr = trimmed(c.err.text());
  result.TimedOut = c.killed_at_limit || end >= deadline;
  return result;
}

Value toValue(const CommandResult& result) {
  return ValueRecord{{{"command", result.Command},
                      {"exit_code", result.ExitCode},
                      {"stdout", result.Stdout},
                      {"stderr", result.Stderr},
                      {"timed_out", result.TimedOut},
                      {"duration_ms", result.DurationMS}}};
}

}  // namespace quav
