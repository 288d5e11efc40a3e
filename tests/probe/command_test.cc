#include "probe/command.h"

#include <gtest/gtest.h>

#include "probe/json_writer.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RunCommandTest : public ::testing::Test {
 protected:
  testing::FakeTools tools_;
};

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

  CommandResult killed = runCommand(seconds(5), "signal");
  EXPECT_EQ(killed.ExitCode, -1);
  EXPECT_FALSE(killed.TimedOut);
}

TEST_F(RunCommandTest, KillsTheGroupAtTheLimitEvenWithAGrandchildHoldingPipes) {
  tools_.add("sleeper", "echo started; /bin/sleep 30");
  tools_.add("forker", "/bin/sleep 30 & echo forked; wait");
  for (const char* name : {"sleeper", "forker"}) {
    CommandResult r = runCommand(milliseconds(500), name);
    EXPECT_EQ(r.ExitCode, -1) << name;
    EXPECT_TRUE(r.TimedOut) << name;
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
  EXPECT_LT(r.DurationMS, 2000);
}

TEST_F(RunCommandTest, KeepsFirstAndLastOfLongStandardError) {
  // 100,000 bytes: the 32 KiB head and tail stay, the middle is counted.
  tools_.add("chatty",
             "/usr/bin/head -c 100000 /dev/zero | /usr/bin/tr '\\0' 'x' >&2; "
             "exit 1");
  CommandResult r = runCommand(seconds(10), "chatty");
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
}

}  // namespace
}  // namespace quav
