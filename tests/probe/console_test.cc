#include "probe/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quav {
namespace {

// A console whose reader is gone: writes fail with EPIPE (SIGPIPE ignored,
// as the program has it), then go nowhere without failing.
TEST(SilenceConsole, AfterAFailedWriteLaterWritesGoNowhere) {
  auto previous = signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* console = fdopen(fds[1], "w");
  ASSERT_NE(console, nullptr);
  std::fputs("[  5%] first step\n", console);
  EXPECT_EQ(std::fflush(console), 0);
  silenceConsoleAfterFailure(console);  // nothing failed: nothing changes
  close(fds[0]);
  std::fputs("[ 10%] second step\n", console);
  EXPECT_NE(std::fflush(console), 0);
  silenceConsoleAfterFailure(console);
  EXPECT_FALSE(std::ferror(console));
  std::fputs("[ 95%] Creating reports\n", console);
  EXPECT_EQ(std::fflush(console), 0);
  EXPECT_FALSE(std::ferror(console));
  struct stat now {};
  struct stat null {};
  ASSERT_EQ(fstat(fileno(console), &now), 0);
  ASSERT_EQ(stat("/dev/null", &null), 0);
  EXPECT_EQ(now.st_rdev, null.st_rdev);
  std::fclose(console);
  signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace quav
