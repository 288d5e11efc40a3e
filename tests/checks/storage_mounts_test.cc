#include <gtest/gtest.h>

#include <map>

#include "checks/storage.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::fixture;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;

using Rows = std::vector<std::vector<std::string>>;

// A statFS that knows a fixed set of mount points; any other fails.
StatFSFunction fakeStatFS(std::map<std::string, FSStats> known) {
  return
      [known = std::move(known)](const std::string& path, const std::string&) {
        auto it = known.find(path);
        if (it == known.end())
          return Result<FSStats>{.error = Error{"statfs " + path + ": stale"}};
        return Result<FSStats>{.value = it->second};
      };
}

constexpr FSStats kNoAnswer{.TimedOut = true};

FSStats percentFree(double percent) {
  const uint64_t total = 1000000000;
  return {.TotalBytes = total,
          .AvailableBytes = static_cast<uint64_t>(total * percent / 100)};
}

TEST(ReviewFilesystems, RootThresholdsAndReadOnly) {
  struct Case {
    double free_percent;
    const char* options;
    const char* status;
    const char* reason;
  };
  const Case cases[] = {
      {10.0, "rw,relatime", kPass, ""},
      {9.5, "rw", kWarning, "Root filesystem has only 9.5% free."},
      {2.0, "rw", kWarning, "Root filesystem has only 2.0% free."},
      {1.0, "rw", kFail, "Root filesystem has only 1.0% free."},
      {50.0, "ro,relatime", kFail, "Root filesystem is mounted read-only."},
      {50.0, "rw,errors=remount-ro", kPass, ""},
      {50.0, "rw,ro", kFail, "Root filesystem is mounted read-only."},
      {1.5, "ro", kFail,
       "Root filesystem has only 1.5% free. Root filesystem is mounted "
       "read-only."},
  };
  for (const Case& c : cases) {
    std::vector<InventorySection> inventory;
    DiagnosticResult r = reviewFilesystems(
        std::string("/dev/sda1 / ext4 ") + c.options + " 0 0\n",
        fakeStatFS({{"/", percentFree(c.free_percent)}}), inventory);
    EXPECT_EQ(r.Status, c.status) << c.free_percent << " " << c.options;
    EXPECT_EQ(r.Reason, c.reason) << c.free_percent << " " << c.options;
  }
}

TEST(ReviewFilesystems, MountTableRules) {
  const std::string mounts =
      "overlay / overlay rw,lowerdir=/a 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /data tmpfs rw 0 0\n"  // excluded: does not claim /data
      "/dev/sdb1 /data ext4 rw 0 0\n"
      "/dev/sdb1 /data ext4 ro 0 0\n"  // bind mount listed twice
      "/dev/sdc1 /mnt/My\\040Disk vfat ro,relatime 0 0\n"
      "/dev/sdd1 /full ext4 rw 0 0\n"
      "nfs:/x /stale nfs rw 0 0\n"      // statfs fails: left out...
      "/dev/sde1 /stale ext4 rw 0 0\n"  // ...and stays handled
      "selinuxfs /sys/fs/selinux selinuxfs rw 0 0\n"  // total 0
      "short line\n"
      "\n";
  std::vector<InventorySection> inventory;
  DiagnosticResult r = reviewFilesystems(
      mounts,
      fakeStatFS({{"/", percentFree(50)},
                  {"/proc", percentFree(50)},
                  {"/data", {.TotalBytes = 2048, .AvailableBytes = 1024}},
                  {"/mnt/My Disk", percentFree(50)},
                  {"/full", percentFree(0)},
                  {"/sys/fs/selinux", {}}}),
      inventory);
  EXPECT_EQ(r.Status, kPass);
  EXPECT_EQ(r.Summary,
            "Reviewed capacity and mount state for 4 persistent "
            "filesystem(s).");
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.Category, "Storage");
  EXPECT_EQ(r.Domain, kLinuxMaintenance);
  const Rows expected = {
      {"overlay", "/", "overlay", "953.7 MiB", "476.8 MiB", "50.0%", "false"},
      {"/dev/sdb1", "/data", "ext4", "2.0 KiB", "1.0 KiB", "50.0%", "false"},
      {"/dev/sdc1", "/mnt/My Disk", "vfat", "953.7 MiB", "476.8 MiB", "50.0%",
       "true"},
      {"/dev/sdd1", "/full", "ext4", "953.7 MiB", "0 B", "0.0%", "false"}};
  ASSERT_EQ(inventory.size(), 1u);
  EXPECT_EQ(inventory[0].Title, "Mounted filesystems");
  ASSERT_EQ(inventory[0].Tables.size(), 1u);
  EXPECT_EQ(inventory[0].Tables[0].Title, "Filesystem capacity");
  EXPECT_EQ(inventory[0].Tables[0].Columns,
            (std::vector<std::string>{"Device", "Mount", "Type", "Total",
                                      "Free", "Free %", "Read-only"}));
  EXPECT_EQ(inventory[0].Tables[0].Rows, expected);
  EXPECT_EQ(r.Raw["mounts"].asString(), mounts);
  EXPECT_EQ(r.Raw["rows"].asList().size(), 4u);
}

TEST(ReviewFilesystems, AShareThatDoesNotAnswerIsListedAsUnavailable) {
  struct Case {
    const char* mounts;
    FSStats root;
    const char* status;
    const char* reason;
  };
  const Case cases[] = {
      {"/dev/sda1 / ext4 rw 0 0\nsrv:/x /mnt/my\\040share nfs4 ro 0 0\n",
       percentFree(50), kPass,
       "The filesystem at \"/mnt/my share\" did not answer within 5 "
       "seconds; its capacity is unavailable."},
      {"srv:/root / nfs rw 0 0\n", kNoAnswer, kIncomplete,
       "The filesystem at \"/\" did not answer within 5 seconds; its "
       "capacity is unavailable."},
      {"srv:/root / nfs ro 0 0\n", kNoAnswer, kFail,
       "Root filesystem is mounted read-only. The filesystem at \"/\" did "
       "not answer within 5 seconds; its capacity is unavailable."},
  };
  for (const Case& c : cases) {
    std::vector<InventorySection> inventory;
    DiagnosticResult r = reviewFilesystems(
        c.mounts, fakeStatFS({{"/", c.root}, {"/mnt/my share", kNoAnswer}}),
        inventory);
    EXPECT_EQ(r.Status, c.status) << c.mounts;
    EXPECT_EQ(r.Reason, c.reason) << c.mounts;
    const Rows& rows = inventory.at(0).Tables.at(0).Rows;
    EXPECT_EQ(rows.back()[3], "unavailable") << c.mounts;
    EXPECT_EQ(rows.back()[6],
              std::string(c.mounts).find(" ro ") == std::string::npos ? "false"
                                                                      : "true")
        << c.mounts;
  }
}

TEST(ReviewFilesystems, NothingReviewedHasNullRows) {
  std::vector<InventorySection> inventory;
  DiagnosticResult r =
      reviewFilesystems("proc /proc proc rw 0 0\n", fakeStatFS({}), inventory);
  EXPECT_EQ(r.Status, kPass);
  EXPECT_EQ(r.Summary,
            "Reviewed capacity and mount state for 0 persistent "
            "filesystem(s).");
  EXPECT_TRUE(r.Raw["rows"].isNull());
  EXPECT_TRUE(inventory.at(0).Tables.at(0).Rows.empty());
}

TEST(ReviewFilesystems, RealMountTables) {
  // A first "rootfs" line claims "/" before the real root line.
  std::vector<InventorySection> inventory;
  DiagnosticResult r = reviewFilesystems(
      fixture("storage/proc-mounts_rhel-xfs_healthy.txt"),
      fakeStatFS({{"/", percentFree(5)}, {"/boot", percentFree(80)}}),
      inventory);
  EXPECT_EQ(r.Status, kWarning);
  EXPECT_EQ(r.Summary, "The root filesystem has low free space.");
  EXPECT_EQ(inventory.at(0).Tables.at(0).Rows.at(0).at(0), "rootfs");

  inventory.clear();
  r = reviewFilesystems(
      fixture("storage/proc-mounts_ext4_one-readonly-iso.txt"),
      fakeStatFS({{"/", percentFree(40)},
                  {"/boot/efi", percentFree(90)},
                  {"/mnt/iso", {.TotalBytes = 4096, .AvailableBytes = 0}}}),
      inventory);
  EXPECT_EQ(r.Status, kPass);
  const Rows& rows = inventory.at(0).Tables.at(0).Rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][6], "false");  // errors=remount-ro
  EXPECT_EQ(rows[2][6], "true");   // the iso9660 loop mount
}

class FilesystemHealthTest : public ::testing::Test {
 protected:
  TempDir root_;
  ScopedHostRoot host_{root_.str()};
  TestRun t_;
};

TEST_F(FilesystemHealthTest, UnreadableMountTableIsIncomplete) {
  DiagnosticResult r = testFilesystemHealth(t_.runner);
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_EQ(r.Summary, "Mounted filesystems could not be enumerated.");
  EXPECT_EQ(r.Reason, "open " + root_.str() +
                          "/proc/self/mounts: No such file or directory");
  EXPECT_TRUE(r.Raw.empty());
  EXPECT_TRUE(t_.run.Inventory.empty());
}

TEST_F(FilesystemHealthTest, QueriesMountPointsUnderTheHostRoot) {
  // "/" resolves to the fixture root, which exists; "/gone" does not.
  testing::writeFile(root_.path() / "proc/self/mounts",
                     "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /gone ext4 rw 0 0\n");
  DiagnosticResult r = testFilesystemHealth(t_.runner);
  ASSERT_EQ(t_.run.Inventory.size(), 1u);
  ASSERT_EQ(t_.run.Inventory[0].Tables[0].Rows.size(), 1u);
  EXPECT_EQ(t_.run.Inventory[0].Tables[0].Rows[0][1], "/");
  EXPECT_GT(r.DurationSeconds, 0);
}

}  // namespace
}  // namespace quav
