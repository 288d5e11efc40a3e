// Tested by tests/probe/command_test.cc.
#include "probe/command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "probe/host.h"
#include "probe/processes.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kStderrKeep = 32 * 1024;
// How long output pipes are still read after the child has ended: a helper
// that the tool forked may hold them open forever.
constexpr std::chrono::milliseconds kDrainGrace{250};
// How long a killed child may take to end before it is left behind: one in
// uninterruptible sleep (a tool on a hung USB bridge) may never end.
constexpr std::chrono::milliseconds kKillGrace{2000};
// How long the processes a tool orphaned may take to end.
constexpr std::chrono::milliseconds kOrphanGrace{2000};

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

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end, write_end;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
  }
};

// The environment every tool gets: ours without QUAV_API_TOKEN, with
// LC_ALL=C so that localised tools print the text the checks read.
std::vector<std::string> toolEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item = *entry;
    if (startsWith(item, "QUAV_API_TOKEN=") || startsWith(item, "LC_ALL="))
      continue;
    env.emplace_back(item);
  }
  env.push_back("LC_ALL=C");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const char* path, char* const argv[],
                            char* const envp[], int out_fd, int err_fd,
                            int status_fd) {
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
  execve(path, argv, envp);
  int error = errno;
  ssize_t ignored = write(status_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// A started tool until it is reaped or left behind. If anything leaves the
// collection early (an exception included), the destructor still kills the
// tool's group and reaps it.
class Tool {
 public:
  // `before`: our children just before the tool was forked. Start times
  // count in 10 ms ticks, so one of them may share the tool's tick (a
  // test's server started just before); none of them is its orphan. The
  // list must be taken before the fork: under load a tool can end, and its
  // orphans come to us, before this constructor runs.
  Tool(pid_t pid, std::vector<pid_t> before)
      : pid_(pid),
        start_ticks_(processStartTicks(pid)),
        before_(std::move(before)) {}
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  ~Tool() {
    if (!ended_) {
      kill();
      Clock::time_point until = Clock::now() + kKillGrace;
      while (!poll() && Clock::now() < until) usleep(10000);
      if (!ended_) abandon();
    }
    endOrphans(start_ticks_, kOrphanGrace, before_);
  }

  // Checks without blocking whether the tool has ended. When it has, what is
  // left of its group is killed while the unreaped child still holds the
  // group's id (so the id cannot name anyone else yet), then it is reaped.
  // A -1 from waitid means the child is gone already (reaped by the kernel
  // when SIGCHLD is ignored): never signal it again.
  bool poll() {
    if (ended_) return true;
    siginfo_t info{};
    int rc = waitid(P_PID, static_cast<id_t>(pid_), &info,
                    WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno == EINTR) return false;
    if (rc != 0) {
      status_known_ = false;
      finish();
      return true;
    }
    if (info.si_pid == 0) return false;
    sendSignal(-pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    finish();
    return true;
  }
  // Kills the tool's whole group.
  void kill() {
    if (ended_) return;
    sendSignal(-pid_, SIGKILL);
    sendSignal(pid_, SIGKILL);
  }
  // Leaves a child that would not end to later sweeps.
  void abandon() {
    abandonTool(pid_);
    ended_ = true;
    abandoned_ = true;
    status_known_ = false;
  }
  bool ended() const { return ended_; }
  bool abandoned() const { return abandoned_; }
  // Whether it exited with status 0 and whether it exited at all.
  bool exitedZero() const {
    return status_known_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }
  int exitCode() const {
    return status_known_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  void finish() {
    ended_ = true;
    forgetTool(pid_);
  }
  pid_t pid_;
  uint64_t start_ticks_;
  std::vector<pid_t> before_;  // our children before the tool
  int status_ = 0;
  bool status_known_ = true, ended_ = false, abandoned_ = false;
};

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

// Standard output up to kStdoutLimitBytes. Grows by doubling but never
// past the limit, so a flood costs the limit and not twice that.
struct BoundedOutput {
  std::string text;
  bool cut = false;
  void append(const char* data, size_t size) {
    size_t room = kStdoutLimitBytes - text.size();
    if (size > room) {
      size = room;
      cut = true;
    }
    if (text.size() + size > text.capacity())
      text.reserve(std::min(kStdoutLimitBytes,
                            std::max(text.size() + size, 2 * text.capacity())));
    text.append(data, size);
  }
};

struct Collected {
  BoundedOutput out;
  HeadTailBuffer err;
  bool killed_at_limit = false;
  bool stopped = false;
};

// Why the tool is to be killed now, if it is: the limit, a stop request, or
// a standard output past its cap.
bool shouldKill(const Collected& c, Clock::time_point now,
                Clock::time_point deadline, const StopFlag* stop,
                bool& at_limit, bool& stopped) {
  if (now >= deadline) return at_limit = true;
  if (stopRequested(stop)) return stopped = true;
  return c.out.cut;
}

void collect(Tool& tool, Fd& out, Fd& err, Clock::time_point deadline,
             const StopFlag* stop, Collected& c) {
  Clock::time_point drain_until{}, killed_at{};
  bool killed = false;
  while (true) {
    Clock::time_point now = Clock::now();
    if (!tool.ended()) {
      if (!killed &&
          shouldKill(c, now, deadline, stop, c.killed_at_limit, c.stopped)) {
        tool.kill();
        killed = true;
        killed_at = now;
      }
      if (tool.poll()) {
        drain_until = Clock::now() + kDrainGrace;
      } else if (killed && now >= killed_at + kKillGrace) {
        tool.abandon();
        return;
      }
    }
    if (tool.ended() &&
        ((out.get() < 0 && err.get() < 0) || Clock::now() >= drain_until))
      return;
    struct pollfd polls[2];
    int count = 0;
    for (Fd* fd : {&out, &err})
      if (fd->get() >= 0) polls[count++] = {fd->get(), POLLIN, 0};
    if (count > 0)
      ::poll(polls, count, 20);
    else
      usleep(20000);
    for (int i = 0; i < count; ++i) {
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& fd = polls[i].fd == out.get() ? out : err;
      bool open =
          &fd == &out
              ? readSome(fd.get(),
                         [&](const char* d, size_t n) { c.out.append(d, n); })
              : readSome(fd.get(),
                         [&](const char* d, size_t n) { c.err.append(d, n); });
      // Past the cap nothing more is read: the tool is killed next pass.
      if (!open || (&fd == &out && c.out.cut)) fd.reset();
    }
  }
}

// Removes leading and trailing white space without a second copy of what
// may be 64 MiB.
void trimInPlace(std::string& text) {
  std::string_view kept = trimSpace(text);
  size_t front = static_cast<size_t>(kept.data() - text.data());
  text.resize(front + kept.size());
  text.erase(0, front);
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
                         const std::vector<std::string>& args,
                         const StopFlag* stop) {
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
  std::vector<char*> argv = pointers(words);
  std::vector<std::string> env = toolEnvironment();
  std::vector<char*> envp = pointers(env);

  Pipe out, err, status;
  if (!out.open() || !err.open() || !status.open())
    return startFailure(result, std::string("pipe: ") + std::strerror(errno),
                        start);
  std::vector<pid_t> children_before = childrenSince(0);
  pid_t pid = forkTool();
  if (pid == 0)
    execChild(path.c_str(), argv.data(), envp.data(), out.write_end.get(),
              err.write_end.get(), status.write_end.get());
  int fork_error = errno;
  out.write_end.reset(), err.write_end.reset(), status.write_end.reset();
  if (pid < 0)
    return startFailure(
        result, std::string("fork: ") + std::strerror(fork_error), start);
  setpgid(pid, pid);  // also from here, so the group exists before a kill
  Tool tool(pid, std::move(children_before));

  int exec_error = 0;
  ssize_t got;
  do {
    got = read(status.read_end.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  status.read_end.reset();
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    while (!tool.poll()) usleep(1000);
    return startFailure(result,
                        "fork/exec " + path + ": " + std::strerror(exec_error),
                        start);
  }

  Collected c;
  collect(tool, out.read_end, err.read_end, deadline, stop, c);
  out.read_end.reset(), err.read_end.reset();

  Clock::time_point end = Clock::now();
  result.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start)
          .count();
  result.Stdout = std::move(c.out.text);
  trimInPlace(result.Stdout);
  result.StdoutTruncated = c.out.cut;
  result.Stopped = c.stopped;
  bool success = tool.exitedZero() && !c.killed_at_limit && !c.stopped;
  if (success) return result;
  result.ExitCode = tool.exitCode();
  result.Stderr = c.err.text();
  trimInPlace(result.Stderr);
  // A child that would not end even after SIGKILL counts as timed out.
  result.TimedOut = c.killed_at_limit || end >= deadline || tool.abandoned();
  return result;
}

std::string cutShortReason(const CommandResult& result) {
  std::string_view program = result.Command;
  program = program.substr(0, program.find(' '));
  std::string name = program.empty() ? "The tool" : std::string(program);
  if (result.Stopped) return name + " was stopped before it finished.";
  if (result.TimedOut) return name + " did not finish within its time limit.";
  if (result.StdoutTruncated)
    return name + " printed more than 64 MiB; only the first 64 MiB were read.";
  return "";
}

Value toValue(const CommandResult& result) {
  ValueRecord record{{{"command", result.Command},
                      {"exit_code", result.ExitCode},
                      {"stdout", result.Stdout},
                      {"stderr", result.Stderr},
                      {"timed_out", result.TimedOut},
                      {"duration_ms", result.DurationMS}}};
  // Written only when set, so ordinary records keep their six keys.
  if (result.StdoutTruncated)
    record.fields.push_back({"stdout_truncated", true});
  if (result.Stopped) record.fields.push_back({"stopped", true});
  return record;
}

}  // namespace quav
