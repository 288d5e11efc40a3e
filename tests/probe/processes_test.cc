#include "probe/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quav {
namespace {

using std::chrono::milliseconds;

// True once `pid`, a child of this process, has been killed; waits up to 1 s.
bool killedBy(pid_t pid, int signal_number) {
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// A program that ends at once ends every tool, and what a tool left in a
// session of its own (which the tool's group does not reach), and starts no
// tool afterwards. In a child process: the register stays closed for good.
TEST(EndAllTools, EndsEveryToolAndWhatItLeftInAnotherSession) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t test_child = fork();
  if (test_child == 0) {
    alarm(10);
    prepareChildProcesses();
    int subreaper = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper == 0)
      _exit(77);
    pid_t tool = forkTool();
    if (tool == 0) {
      setpgid(0, 0);  // as runCommand starts a tool
      pid_t daemon = fork();
      if (daemon == 0) {
        setsid();
        pause();
        _exit(0);
      }
      (void)!write(fds[1], &daemon, sizeof daemon);
      pause();
      _exit(0);
    }
    pid_t daemon = 0;
    if (tool < 0 || read(fds[0], &daemon, sizeof daemon) != sizeof daemon)
      _exit(2);
    endAllTools(milliseconds(2000));
    int code = 0;
    if (!killedBy(tool, SIGKILL)) code = 3;
    // It came to this process when the tool ended.
    if (code == 0 && !killedBy(daemon, SIGKILL)) code = 4;
    if (code == 0 && forkTool() != -1) code = 5;
    if (code != 0) {
      kill(tool, SIGKILL);
      kill(daemon, SIGKILL);
    }
    _exit(code);
  }
  close(fds[0]);
  close(fds[1]);
  int status = 0;
  waitpid(test_child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "this process cannot be a child subreaper";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quav
