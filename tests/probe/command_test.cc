#include "probe/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "probe/json_writer.h"
#include "probe/processes.h"
#include "probe/readers.h"
#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RunCommandTest : public ::testing::Test {
 protected:
  testing::FakeTools tools_;
};

// A program that cannot be started is reported as a result with exit code -1 and the cause in
// Stderr, not as a timeout.
TEST_F(RunCommandTest, MissingProgramNamesItAndPath) {
  CommandResult r = runCommand(seconds(5), "smartctl", {"-a", "-j", "/dev/sda"});
  EXPECT_EQ(r.Command, "smartctl -a -j /dev/sda");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr,
            "exec: \"smartctl\": executable file not found in $PATH");
  EXPECT_FALSE(r.TimedOut);
}

TEST_F(RunCommandTest, OutcomesByExitStatus) {
  // Standard error is dropped when the tool succeeds and kept when it fails, as the next script
  // shows. Blanks at both ends are trimmed on either stream.
  tools_.add("noisy-ok", "echo ' out '; echo 'ignored' >&2; exit 0");
  tools_.add("three", "echo '  partial  '; echo ' broken ' >&2; exit 3");
  tools_.add("args", "for a in \"$@\"; do echo \"[$a]\"; done");
  tools_.add("stdin", "/bin/cat; echo done");
  tools_.add("signal", "kill -9 $$");

  CommandResult ok = runCommand(seconds(5), "noisy-ok");
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Stdout, "out");
  EXPECT_EQ(ok.Stderr, "");

  CommandResult three = runCommand(seconds(5), "three");
  EXPECT_EQ(three.ExitCode, 3);
  EXPECT_EQ(three.Stdout, "partial");
  EXPECT_EQ(three.Stderr, "broken");
  EXPECT_FALSE(three.TimedOut);

  // Arguments pass one by one, untouched by any shell.
  CommandResult args = runCommand(seconds(5), "args", {"a b", "$(x)", "*"});
  EXPECT_EQ(args.Stdout, "[a b]\n[$(x)]\n[*]");
  // Standard input is the null device, so a reader ends at once.
  EXPECT_EQ(runCommand(seconds(5), "stdin").Stdout, "done");

  // Death by a signal has no exit code, so it is -1 too; TimedOut separates it from a tool killed
  // at the limit.
  CommandResult killed = runCommand(seconds(5), "signal");
  EXPECT_EQ(killed.ExitCode, -1);
  EXPECT_FALSE(killed.TimedOut);

  // Bytes after a NUL are kept on both streams.
  tools_.add("nul", "printf 'a\\000b'; printf 'x\\000y' >&2; exit 1");
  CommandResult nul = runCommand(seconds(5), "nul");
  // The length is given because a plain literal would end at the NUL and compare as "a".
  EXPECT_EQ(nul.Stdout, std::string("a\0b", 3));
  EXPECT_EQ(nul.Stderr, std::string("x\0y", 3));
}

TEST_F(RunCommandTest, ToolsRunInTheCLocaleWithoutTheApiToken) {
  testing::ScopedEnv token("QUAV_API_TOKEN", "secret");
  testing::ScopedEnv lang("LANG", "de_DE.UTF-8");
  testing::ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  // ${QUAV_API_TOKEN-unset} prints "unset" just when the variable does not exist, so passing on an
  // empty token would fail. LC_ALL outranks LANG, which is why LANG may pass through unchanged.
  tools_.add("env", "echo \"$LC_ALL ${QUAV_API_TOKEN-unset} $LANG\"");
  EXPECT_EQ(runCommand(seconds(5), "env").Stdout, "C unset de_DE.UTF-8");
}

TEST_F(RunCommandTest, EndsWhenSigchldIsIgnored) {
  // The kernel then reaps the child itself; waitpid can only say it is gone.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &saved);
  tools_.add("three", "echo partial; exit 3");
  CommandResult r = runCommand(seconds(5), "three");
  // The script's status 3 is lost with the reaped child, so the code is -1, but the output read
  // before that is kept.
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "partial");
  EXPECT_FALSE(r.TimedOut);
  EXPECT_LT(r.DurationMS, 2000);
  // Start-up puts the default back, and exit statuses with it.
  prepareChildProcesses();
  EXPECT_EQ(runCommand(seconds(5), "three").ExitCode, 3);
  sigaction(SIGCHLD, &saved, nullptr);
}

TEST_F(RunCommandTest, LeavesBehindAChildThatSigkillDoesNotEnd) {
  // Dropping SIGKILL stands in for a tool stuck in the kernel.
  setSignalSenderForTesting([](pid_t pid, int signal_number) {
    return signal_number == SIGKILL ? 0 : kill(pid, signal_number);
  });
  testing::TempDir dir;
  std::string pid_file = (dir / "pid").string();
  // exec keeps the shell's process id for sleep, so the id written to the file names the process
  // that stays behind.
  tools_.add("stuck", "echo $$ > '" + pid_file + "'; exec /bin/sleep 30");
  CommandResult r = runCommand(milliseconds(300), "stuck");
  // The real sender must be back before an assertion can leave the test, or later tests could not
  // kill their tools.
  setSignalSenderForTesting(nullptr);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_TRUE(r.TimedOut);
  // That is the 300 ms limit plus 2000 ms of waiting for the killed child before it is given up;
  // the 30 seconds of sleep are not waited for.
  EXPECT_GE(r.DurationMS, 2300);
  EXPECT_LT(r.DurationMS, 4000);
  pid_t pid = static_cast<pid_t>(parseUint(testing::readWhole(pid_file)));
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  int status = 0;
  // Getting the id back proves that runCommand left the child unreaped, and it clears the zombie.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(RunCommandTest, StopRequestKillsTheTool) {
  tools_.add("sleeper", "echo started; exec /bin/sleep 30");
  StopFlag stop;
  // The request has to come from another thread because runCommand blocks this one. The thread
  // refers to the local flag, so it is joined before the flag goes away.
  std::thread requester([&] {
    std::this_thread::sleep_for(milliseconds(300));
    stop.request(SIGTERM);
  });
  CommandResult r = runCommand(seconds(30), "sleeper", {}, &stop);
  requester.join();
  // Stopped and TimedOut tell apart two ends that both give exit code -1, and output from before
  // the stop survives.
  EXPECT_TRUE(r.Stopped);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "started");
  EXPECT_LT(r.DurationMS, 3000);
}

TEST_F(RunCommandTest, NothingTheToolStartedOutlivesIt) {
  prepareChildProcesses();  // orphans come back to this process
  int subreaper = 0;
  if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper == 0)
    GTEST_SKIP() << "this process cannot be a child subreaper (qemu's "
                    "user-mode emulation refuses PR_SET_CHILD_SUBREAPER)";
  testing::TempDir dir;
  std::string pid_file = (dir / "pid").string();
  // The first helper stays in the tool's process group, the second leaves it through setsid, and
  // the third does so while the tool itself hangs until the limit. In each script $! gives the
  // helper's id.
  struct Case {
    const char* name;
    std::string body;
    bool timed_out;
  } cases[] = {
      {"group-helper", "/bin/sleep 30 & echo $! > '" + pid_file + "'; exit 0",
       false},
      {"daemon",
       "/usr/bin/setsid /bin/sleep 30 & echo $! > '" + pid_file + "'; exit 0",
       false},
      {"daemon-then-hang",
       "/usr/bin/setsid /bin/sleep 30 & echo $! > '" + pid_file +
           "'; /bin/sleep 30",
       true},
  };
  for (const Case& c : cases) {
    tools_.add(c.name, c.body);
    CommandResult r = runCommand(milliseconds(500), c.name);
    EXPECT_EQ(r.TimedOut, c.timed_out) << c.name;
    pid_t pid = static_cast<pid_t>(parseUint(testing::readWhole(pid_file)));
    ASSERT_GT(pid, 0) << c.name;
    // Killed and reaped: the id names no process any more.
    EXPECT_NE(kill(pid, 0), 0) << c.name;
  }
}

// A child of the caller's own, started just before a tool (a test's server
// started in the same 10 ms clock tick): no orphan of the tool, so it is
// left alone. Several rounds, so that one shares the tool's tick.
TEST_F(RunCommandTest, OurOwnChildStartedJustBeforeAToolIsNoOrphan) {
  prepareChildProcesses();
  tools_.add("quick", "exit 0");
  for (int round = 0; round < 5; ++round) {
    pid_t own = fork();
    if (own == 0) {
      pause();
      _exit(0);
    }
    ASSERT_GT(own, 0);
    CommandResult r = runCommand(seconds(10), "quick");
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(kill(own, 0), 0) << "round " << round;
    kill(own, SIGKILL);
    waitpid(own, nullptr, 0);
  }
}

// A "Key:  1234 kB" line of /proc/self/status, in KiB; 0 when absent.
uint64_t statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key is compared with its colon: "VmRSS:  1234 kB" splits into "VmRSS:", "1234" and "kB",
    // and 1234 is returned.
    std::vector<std::string> words = fields(line);
    if (words.size() >= 2 && words[0] == key) return parseUint(words[1]);
  }
  return 0;
}

TEST_F(RunCommandTest, CutsAFloodOfStandardOutput) {
  tools_.add("flood", "exec /usr/bin/yes");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  // Both readings are unused when the memory check below is compiled out for AddressSanitizer.
  [[maybe_unused]] uint64_t before_kib = statusKiB("VmRSS:");
  CommandResult r = runCommand(seconds(60), "flood");
  [[maybe_unused]] uint64_t peak_kib = statusKiB("VmHWM:");
  EXPECT_TRUE(r.StdoutTruncated);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.TimedOut);
  // The cut falls after a complete "y\n", and trimming then removes the final line break, which
  // leaves one byte less than the limit.
  EXPECT_EQ(r.Stdout.size(), kStdoutLimitBytes - 1);  // "y\n" repeated
  EXPECT_LT(r.DurationMS, 30000);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB,
  // so there the peak measures the sanitizer, not the reader.
  EXPECT_LT(peak_kib - before_kib, 200u * 1024) << "peak " << peak_kib;
#endif
}

TEST_F(RunCommandTest, KillsTheGroupAtTheLimitEvenWithAGrandchildHoldingPipes) {
  // Without exec the shell stays the parent of sleep, so killing the shell alone would leave sleep
  // holding the output pipe. The second script does the same with a background child.
  tools_.add("sleeper", "echo started; /bin/sleep 30");
  tools_.add("forker", "/bin/sleep 30 & echo forked; wait");
  for (const char* name : {"sleeper", "forker"}) {
    CommandResult r = runCommand(milliseconds(500), name);
    EXPECT_EQ(r.ExitCode, -1) << name;
    EXPECT_TRUE(r.TimedOut) << name;
    // The lower bound shows that the tool got its full time; the upper one, that the pipe was not
    // waited for.
    EXPECT_GE(r.DurationMS, 500) << name;
    EXPECT_LT(r.DurationMS, 3000) << name;
  }
}

TEST_F(RunCommandTest, DoesNotWaitForAPipeHeldByADaemonizedHelper) {
  // The helper leaves the process group, so the kill cannot reach it; the
  // tool itself ends at once and its result must not wait for the helper.
  tools_.add("daemonizer",
             "/usr/bin/setsid /bin/sleep 5 & echo launched; exit 0");
  CommandResult r = runCommand(seconds(10), "daemonizer");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "launched");
  // The helper holds the pipe for 5 seconds, so waiting for end of file would exceed this.
  EXPECT_LT(r.DurationMS, 2000);
}

TEST_F(RunCommandTest, KeepsFirstAndLastOfLongStandardError) {
  // 100,000 bytes: the 32 KiB head and tail stay, the middle is counted.
  tools_.add("chatty",
             "/usr/bin/head -c 100000 /dev/zero | /usr/bin/tr '\\0' 'x' >&2; "
             "exit 1");
  CommandResult r = runCommand(seconds(10), "chatty");
  // 100,000 bytes less twice 32,768 leaves 34,464 omitted. The note comes on top of the 65,536
  // bytes kept and starts right after the head, at offset 32,768.
  std::string omitted = "\n... omitting 34464 bytes ...\n";
  EXPECT_EQ(r.Stderr.size(), 65536 + omitted.size());
  EXPECT_EQ(r.Stderr.substr(32768, omitted.size()), omitted);
}

TEST(CommandResultValue, KeepsFieldOrder) {
  CommandResult r{.Command = "x -y", .ExitCode = 3, .Stdout = "o",
                  .Stderr = "e", .TimedOut = true, .DurationMS = 12};
  EXPECT_EQ(writeJson(toValue(r), 0),
            R"({"command":"x -y","exit_code":3,"stdout":"o","stderr":"e",)"
            R"("timed_out":true,"duration_ms":12})");
  // These two keys are written when true and left out otherwise, as the first comparison shows,
  // and they follow the fixed fields.
  r.StdoutTruncated = r.Stopped = true;
  EXPECT_TRUE(endsWith(writeJson(toValue(r), 0),
                       R"("duration_ms":12,"stdout_truncated":true,)"
                       R"("stopped":true})"));
}

}  // namespace
}  // namespace quav
