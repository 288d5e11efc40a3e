/*
 * Checks two helpers on small trees in a temporary directory: one lists a directory's entries in a
 * fixed order, the other turns a symbolic link into the last component of the path it finally
 * leads to.
 */
#include "probe/devices_sysfs.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(ListEntries, SortsByBytesAndExplainsFailures) {
  TempDir dir;
  // Byte order is not number order: "1-10" comes before "1-2" because '1' < '2', and "1-2" comes
  // before "1-2:1.0" because it is its prefix.
  for (const char* name : {"usb2", "1-10", "1-2", "1-2:1.0"})
    writeFile(dir / name, "");
  Result<std::vector<std::string>> names = listEntries(dir.str());
  EXPECT_FALSE(names.error);
  EXPECT_EQ(names.value,
            (std::vector<std::string>{"1-10", "1-2", "1-2:1.0", "usb2"}));

  std::string missing = (dir / "absent").string();
  EXPECT_EQ(listEntries(missing).error.message,
            "open " + missing + ": no such file or directory");
  EXPECT_TRUE(listEntries((dir / "usb2").string()).error);  // not a directory
}

TEST(ResolvedLinkName, FollowsEveryLinkAndGivesEmptyOtherwise) {
  TempDir dir;
  fs::create_directories(dir / "bus/pci/drivers/e1000e");
  fs::create_directories(dir / "dev");
  fs::create_directory_symlink("../bus/pci/drivers/e1000e", dir / "dev/hop");
  // Two hops, driver to hop to e1000e: reading a single link would give "hop".
  fs::create_symlink("hop", dir / "dev/driver");
  // The target is not created, so this link must give the same empty name as an absent one.
  fs::create_symlink("../bus/pci/drivers/gone", dir / "dev/dangling");
  struct Case {
    const char* link;
    const char* name;
  } cases[] = {
      {"dev/driver", "e1000e"}, {"dev/dangling", ""}, {"dev/none", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(resolvedLinkName((dir / c.link).string()), c.name) << c.link;
}

}  // namespace
}  // namespace quav
