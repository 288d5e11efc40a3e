// Tested by tests/probe/command_test.cc.
#include "probe/processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quav {
namespace {

std::atomic<SignalSender> g_sender{nullptr};

// Guards both sets and every kill-then-reap of a child that is not a
// running tool, so two threads never race for the same process id.
std::mutex g_mu;
std::set<pid_t> g_live;
std::set<pid_t> g_abandoned;
// Set by endAllTools: no tool starts any more.
std::atomic<bool> g_closed{false};

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold blanks and parentheses: field 3 (state) is index 0.
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    size_t start = stat.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    size_t end = stat.find(' ');
    fields.push_back(stat.substr(0, end));
    if (end == std::string_view::npos) break;
    stat.remove_prefix(end);
  }
  return fields;
}

// This process's own /proc, never the host root that checks read.
std::string readStat(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

uint64_t fieldNumber(const std::vector<std::string_view>& fields,
                     size_t index) {
  if (index >= fields.size()) return 0;
  uint64_t value = 0;
  std::string_view text = fields[index];
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Children of this process that started at or after `since_ticks`, with
// their process groups.
struct Child {
  pid_t Pid = 0;
  pid_t Group = 0;
};
std::vector<Child> childProcesses(uint64_t since_ticks) {
  std::vector<Child> children;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), &closedir);
  if (!dir) return children;
  const uint64_t self = static_cast<uint64_t>(getpid());
  while (dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    pid_t pid = 0;
    auto [end, ec] =
        std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    std::vector<std::string_view> fields;
    std::string stat = readStat(pid);
    fields = statFields(stat);
    // Index 1 is the parent (field 4), index 2 the process group (field
    // 5), index 19 the start time (field 22).
    if (fieldNumber(fields, 1) != self) continue;
    if (fieldNumber(fields, 19) < since_ticks) continue;
    children.push_back(
        {.Pid = pid, .Group = static_cast<pid_t>(fieldNumber(fields, 2))});
  }
  return children;
}

bool childSignalIgnored() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) != 0) return true;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT);
}

// One pass under the lock: reaps what has ended, kills what has not.
// Returns how many orphans it found, reaped or not.
size_t sweepOnce(uint64_t since_ticks, const std::vector<pid_t>& kept) {
  std::lock_guard<std::mutex> lock(g_mu);
  size_t found = 0;
  for (auto it = g_abandoned.begin(); it != g_abandoned.end();) {
    siginfo_t info{};
    // A live tool with the same id means the abandoned one is long gone.
    if (g_live.contains(*it) || waitid(P_PID, static_cast<id_t>(*it), &info,
                                       WEXITED | WNOHANG | WNOWAIT) != 0) {
      it = g_abandoned.erase(it);  // no longer a child of ours
    } else if (info.si_pid != 0) {
      int status = 0;
      waitpid(*it, &status, 0);
      it = g_abandoned.erase(it);
    } else {
      ++it;
    }
  }
  for (const Child& child : childProcesses(since_ticks)) {
    const pid_t pid = child.Pid;
    if (g_live.contains(pid) || g_abandoned.contains(pid) ||
        std::find(kept.begin(), kept.end(), pid) != kept.end())
      continue;
    // Still unreaped, so the id cannot have been reused.
    sendSignal(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, WNOHANG);
    ++found;
  }
  return found;
}

}  // namespace

void prepareChildProcesses() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

int sendSignal(pid_t pid, int signal_number) {
  SignalSender sender = g_sender.load();
  return sender ? sender(pid, signal_number) : kill(pid, signal_number);
}

void setSignalSenderForTesting(SignalSender sender) { g_sender = sender; }

pid_t forkTool() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_closed.load()) {
    errno = ECANCELED;
    return -1;
  }
  pid_t pid = fork();
  if (pid > 0) g_live.insert(pid);
  return pid;
}

void forgetTool(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_live.erase(pid);
}

void abandonTool(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_live.erase(pid);
  g_abandoned.insert(pid);
}

uint64_t processStartTicks(pid_t pid) {
  return fieldNumber(statFields(readStat(pid)), 19);
}

void endAllTools(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  {
    // A sweep may hold the lock for a moment; a fork under way finishes
    // first, so its child is found below.
    std::unique_lock<std::mutex> lock(g_mu, std::defer_lock);
    while (!lock.try_lock() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_closed = true;
  }
  // Every child is unreaped until we exit, so its id and its group's id
  // cannot name anyone else.
  std::set<pid_t> killed;
  do {
    size_t before = killed.size();
    for (const Child& child : childProcesses(0)) {
      if (child.Group == child.Pid) sendSignal(-child.Pid, SIGKILL);
      sendSignal(child.Pid, SIGKILL);
      killed.insert(child.Pid);
    }
    if (killed.size() == before) break;
    // A killed tool's own children come to us once it has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
}

std::vector<pid_t> childrenSince(uint64_t since_ticks) {
  std::vector<pid_t> pids;
  for (const Child& child : childProcesses(since_ticks))
    pids.push_back(child.Pid);
  return pids;
}

void endOrphans(uint64_t since_ticks, std::chrono::milliseconds limit,
                const std::vector<pid_t>& kept) {
  if (childSignalIgnored()) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Killing one orphan hands us its own children when it ends, so go on
  // until a pass finds none left.
  while (sweepOnce(since_ticks, kept) > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace quav
