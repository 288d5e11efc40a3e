/*
 * Checks the low-level file calls against real files. Errors come back in the result, with a
 * message that names the operation and the path. A read past the end is no error: it just returns
 * fewer bytes.
 */
#include "probe/storage_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace quav {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

TEST(ReadAt, FullShortAndPastTheEnd) {
  TempDir dir;
  const std::string path = (dir / "image").string();
  writeFile(path, "0123456789");
  Result<FileHandle> file = openReadOnly(path);
  ASSERT_FALSE(file.error) << file.error.message;
  struct Case {
    size_t size;
    uint64_t offset;
    std::string expected;
  };
  // In a file of ten bytes, four bytes from offset 8 leave only "89", and offset 10 leaves none.
  // The last offset does not fit in 32 bits.
  const Case cases[] = {
      {4, 0, "0123"}, {4, 8, "89"}, {4, 10, ""}, {4, uint64_t{1} << 40, ""}};
  for (const Case& c : cases) {
    std::string buffer(c.size, '\0');
    ReadOutcome r = readAt(file.value, path, buffer.data(), c.size, c.offset);
    EXPECT_FALSE(r.error) << r.error.message;
    // Only the first `Bytes` characters are compared, as a short read leaves the rest of the
    // buffer unfilled.
    EXPECT_EQ(buffer.substr(0, r.Bytes), c.expected) << c.offset;
  }
}

TEST(ReadAt, ErrorsNameTheOperationAndPath) {
  TempDir dir;
  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(openReadOnly(missing).error.message,
            "open " + missing + ": No such file or directory");
  // A directory opens read-only but cannot be read.
  Result<FileHandle> directory = openReadOnly(dir.str());
  ASSERT_FALSE(directory.error);
  char buffer[16];
  // The open succeeded, so the error appears at the read and the message says "read", not "open".
  ReadOutcome r = readAt(directory.value, dir.str(), buffer, sizeof buffer, 0);
  EXPECT_EQ(r.error.message, "read " + dir.str() + ": Is a directory");
  EXPECT_EQ(readWholeFile(missing).error.message,
            "open " + missing + ": No such file or directory");
}

TEST(OpenReadOnlyNoFollow, RefusesALinkButReadsAFile) {
  TempDir dir;
  writeFile(dir / "target", std::string(40000, 'z'));
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(openReadOnlyNoFollow((dir / "link").string()).error);
  Result<FileHandle> file = openReadOnlyNoFollow((dir / "target").string());
  ASSERT_FALSE(file.error);
  EXPECT_FALSE(file.value.close("target"));
  EXPECT_FALSE(file.value.close("target"));  // a second close is a no-op
  // `readWholeFile` follows the link that `openReadOnlyNoFollow` refused.
  EXPECT_EQ(readWholeFile((dir / "link").string()).value.size(), 40000u);
  // Removing goes by the link itself, so the target must still exist afterwards.
  removeFile((dir / "link").string());
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
}

}  // namespace
}  // namespace quav
