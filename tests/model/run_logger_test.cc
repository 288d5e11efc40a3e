/*
 * Checks the run log through the file it leaves on disk: line format, truncation, permissions and
 * replacement of links. A logger comes from NewRunLogger as a value or an error, and printing or
 * closing after the first close has no effect.
 */
#include "model/run_logger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/support/test_support.h"

namespace quav {
namespace {

TEST(RunLogger, TimestampedLinesAndTruncationOfAnEarlierLog) {
  testing::TempDir dir;
  std::string path = dir.str() + "/run-log.txt";
  testing::writeFile(path, "old run\n");
  auto log = NewRunLogger(path, false);
  ASSERT_FALSE(log.error) << log.error.message;
  log.value->Printf("Session code: %s", "AB12C");
  log.value->Printf("two\nlines");
  EXPECT_FALSE(log.value->Close());
  EXPECT_FALSE(log.value->Close());  // a second close does nothing
  log.value->Printf("after close");  // ignored
  std::string text = testing::readWhole(path);
  // The match covers the whole file, so neither the old run nor the line printed after closing may
  // remain. A message with a line break gets one timestamp, and its second line has none.
  EXPECT_TRUE(RE2::FullMatch(text,
                             R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Session code: AB12C
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d two
lines
)")) << text;
}

TEST(RunLogger, NewFileIsPrivateAndReplacesWhatWasAtItsName) {
  testing::TempDir dir;
  // With no mask the file shows the mode that was asked for; under a mask of 027 even a request
  // for 0666 would end as 0640.
  mode_t old = umask(0);
  auto log = NewRunLogger(dir.str() + "/run-log.txt", false);
  umask(old);
  ASSERT_FALSE(log.error);
  EXPECT_EQ(std::filesystem::status(dir / "run-log.txt").permissions(),
            static_cast<std::filesystem::perms>(0640));
  // A link at the name is replaced, never written through.
  testing::writeFile(dir / "victim", "keep");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link.txt").c_str()), 0);
  auto linked = NewRunLogger(dir.str() + "/link.txt", false);
  ASSERT_FALSE(linked.error) << linked.error.message;
  linked.value->Printf("line");
  // symlink_status does not follow links, so a link left in place would fail here.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(dir / "link.txt")));
  EXPECT_EQ(testing::readWhole(dir / "victim"), "keep");
  EXPECT_TRUE(NewRunLogger(dir.str() + "/missing/run-log.txt", false).error);
}

TEST(RunLogger, AbsentLoggerDoesNothing) {
  // A default-constructed logger has no file behind it, so callers can log without testing for
  // one.
  RunLogger absent;
  absent.Printf("nothing %d", 1);
  EXPECT_FALSE(absent.Close());
}

}  // namespace
}  // namespace quav
