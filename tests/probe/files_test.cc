/*
 * Checks that opening an output file empties an existing plain file, but refuses links and
 * directories and leaves what they lead to unchanged.
 */
#include "probe/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace quav {
namespace {

TEST(CreateOutputFile, TruncatesOwnFilesButNeverWritesThroughLinks) {
  testing::TempDir dir;
  testing::writeFile(dir / "report.json", "old content");
  Result<int> fd = createOutputFile(dir.str() + "/report.json", 0640);
  ASSERT_FALSE(fd.error) << fd.error.message;
  close(fd.value);
  EXPECT_EQ(testing::readWhole(dir / "report.json"), "");

  // Both the symbolic and the hard link lead to this file, so truncating through either would lose
  // "keep".
  testing::writeFile(dir / "victim", "keep");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "soft").c_str()), 0);
  ASSERT_EQ(link((dir / "victim").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0700), 0);
  for (const char* name : {"soft", "hard", "dir"}) {
    Result<int> refused = createOutputFile(dir.str() + "/" + name, 0640);
    EXPECT_TRUE(refused.error) << name;
    // A refusal carries -1 instead of a descriptor, so there is nothing to close here.
    EXPECT_EQ(refused.value, -1);
  }
  // Shows that the refusals came before any truncation, not after it.
  EXPECT_EQ(testing::readWhole(dir / "victim"), "keep");
}

}  // namespace
}  // namespace quav
