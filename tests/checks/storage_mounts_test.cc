/*
 * Checks how mount table text becomes a verdict on the root filesystem plus a table with one row
 * per reviewed mount. The ReviewFilesystems tests pass the table as a string and supply the
 * outside world as callbacks: capacity queries, error records, a root directory read and a stop
 * flag. The error-record cases additionally build a small host tree in a temporary directory,
 * because the real record reader looks up files under the host root. The FilesystemHealthTest
 * cases go through testFilesystemHealth instead, with the mount table itself read from such a
 * tree. Expected texts are mostly compared as whole strings, so a change of wording, number format
 * or issue order in the review shows up here.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "checks/storage.h"
#include "probe/json_writer.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::fixture;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;

using Rows = std::vector<std::vector<std::string>>;

// A statFS that knows a fixed set of mount points; any other fails. When
// `calls` is given, it records each query as "<path>" or "<path> (bounded)".
StatFSFunction fakeStatFS(std::map<std::string, FSStats> known,
                          std::vector<std::string>* calls = nullptr) {
  // The map is moved into the closure, so the returned function can outlive this call. `calls` is
  // held as a bare pointer, so the caller's vector must live as long as the function is used.
  return [known = std::move(known), calls](const std::string& path,
                                           bool may_hang) {
    // Recorded before the lookup, so queries for unknown paths show up in `calls` too. The hint
    // changes only the recorded text, not the answer.
    if (calls) calls->push_back(may_hang ? path + " (bounded)" : path);
    auto it = known.find(path);
    if (it == known.end())
      return Result<FSStats>{.error = Error{"statfs " + path + ": stale"}};
    return Result<FSStats>{.value = it->second};
  };
}

// A timeout travels as a value, not as an error. The review treats them differently: a mount whose
// query fails gets no row, while one that timed out is listed as "unavailable".
constexpr FSStats kNoAnswer{.TimedOut = true};

// Builds stats for a filesystem of 1,000,000,000 bytes. For example, 9.5 gives 95,000,000
// available bytes, which the review must turn back into "9.5%".
FSStats percentFree(double percent) {
  const uint64_t total = 1000000000;
  return {.TotalBytes = total,
          .AvailableBytes = static_cast<uint64_t>(total * percent / 100)};
}

// Pins the limits from both sides: 10.0 percent free still passes and 9.5 warns, 2.0 still only
// warns and 1.0 fails. The row with 1.5 does not help to place the failing limit, because its "ro"
// fails the root anyway; it shows that both reasons are joined, capacity first.
TEST(ReviewFilesystems, RootThresholdsAndReadOnly) {
  struct Case {
    double free_percent;
    const char* options;
    const char* status;
    const char* reason;
  };
  // The option rows require "ro" to be matched as a whole comma-separated item. A substring search
  // would take "errors=remount-ro" for a read-only mount, and looking at the first item alone
  // would miss "rw,ro".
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
    // The streamed values are printed only on failure and tell which row of the table broke.
    EXPECT_EQ(r.Status, c.status) << c.free_percent << " " << c.options;
    EXPECT_EQ(r.Reason, c.reason) << c.free_percent << " " << c.options;
  }
}

// Twelve lines of input must leave four rows. "/proc" has an answer in the fake and is still
// absent, so it is dropped by its type and not by a failed query. "/full" has nothing free and
// "/mnt/My Disk" is read-only, yet the status is a pass, because capacity and read-only state are
// judged for the root alone.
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
  // Sizes use binary units with one decimal: 1,000,000,000 / 1,048,576 is 953.67, shown as "953.7
  // MiB", and half of it is "476.8 MiB". Zero is written as "0 B" without a decimal. The mount
  // column holds the decoded name, with a space in place of \040.
  const Rows expected = {
      {"overlay", "/", "overlay", "953.7 MiB", "476.8 MiB", "50.0%", "false"},
      {"/dev/sdb1", "/data", "ext4", "2.0 KiB", "1.0 KiB", "50.0%", "false"},
      {"/dev/sdc1", "/mnt/My Disk", "vfat", "953.7 MiB", "476.8 MiB", "50.0%",
       "true"},
      {"/dev/sdd1", "/full", "ext4", "953.7 MiB", "0 B", "0.0%", "false"}};
  // ASSERT instead of EXPECT, since the lines below index element 0 and would read past the end of
  // an empty vector.
  ASSERT_EQ(inventory.size(), 1u);
  EXPECT_EQ(inventory[0].Title, "Mounted filesystems");
  ASSERT_EQ(inventory[0].Tables.size(), 1u);
  EXPECT_EQ(inventory[0].Tables[0].Title, "Filesystem capacity");
  EXPECT_EQ(inventory[0].Tables[0].Columns,
            (std::vector<std::string>{"Device", "Mount", "Type", "Total",
                                      "Free", "Free %", "Read-only"}));
  EXPECT_EQ(inventory[0].Tables[0].Rows, expected);
  // The raw copy is the input text unchanged, including its escapes and the lines that were
  // skipped.
  EXPECT_EQ(r.Raw["mounts"].asString(), mounts);
  EXPECT_EQ(r.Raw["rows"].asList().size(), 4u);
}

// Shows how a silent mount weighs in the verdict. A silent share adds a reason but leaves the
// pass; a silent root makes the review incomplete, since its free space is unknown. A read-only
// root still fails, because that is known from the mount table without an answer, and its reason
// comes first.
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
    // In each case the silent mount is the last line of the table, so its row is the last one.
    // `at` throws on a missing section or table instead of reading out of bounds.
    const Rows& rows = inventory.at(0).Tables.at(0).Rows;
    EXPECT_EQ(rows.back()[3], "unavailable") << c.mounts;
    // The expected flag is taken from the case's own text: " ro " with spaces on both sides
    // matches only a field that is exactly "ro". Column 6 must be filled even though the capacity
    // columns are not.
    EXPECT_EQ(rows.back()[6],
              std::string(c.mounts).find(" ro ") == std::string::npos ? "false"
                                                                      : "true")
        << c.mounts;
  }
}

// The section and its table are still added when no mount qualifies. Only the raw form differs: it
// holds null and not an empty list.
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
  // 5 percent lies between the two limits, so this is a warning. It is found although the line
  // that claimed "/" names "rootfs" as its device.
  EXPECT_EQ(r.Status, kWarning);
  EXPECT_EQ(r.Summary, "The root filesystem has low free space.");
  EXPECT_EQ(inventory.at(0).Tables.at(0).Rows.at(0).at(0), "rootfs");

  // The vector is reused, so it is emptied first; otherwise `at(0)` below could still show the
  // section of the first table.
  inventory.clear();
  r = reviewFilesystems(
      fixture("storage/proc-mounts_ext4_one-readonly-iso.txt"),
      fakeStatFS({{"/", percentFree(40)},
                  {"/boot/efi", percentFree(90)},
                  {"/mnt/iso", {.TotalBytes = 4096, .AvailableBytes = 0}}}),
      inventory);
  // The ISO image has no free space and is read-only, which would fail a root filesystem but is
  // normal here and leaves the pass.
  EXPECT_EQ(r.Status, kPass);
  const Rows& rows = inventory.at(0).Tables.at(0).Rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][6], "false");  // errors=remount-ro
  EXPECT_EQ(rows[2][6], "true");   // the iso9660 loop mount
}

TEST(ReviewFilesystems,
     AutomountPointsAreNotWokenAndPathsBelowSharesAreBounded) {
  const std::string mounts =
      "/dev/sda1 / ext4 rw 0 0\n"
      // Not mounted: nothing is listed after the automount point.
      "systemd-1 /mnt/backup autofs rw,fd=22,direct 0 0\n"
      // Mounted: the real filesystem is listed after its automount point.
      "systemd-1 /boot/efi autofs rw,fd=23,direct 0 0\n"
      "/dev/sda2 /boot/efi vfat rw 0 0\n"
      "auto.net /net autofs rw,fd=24,indirect 0 0\n"
      "srv:/export /net/srv nfs4 rw 0 0\n"
      "/dev/loop0 /net/srv/iso iso9660 ro 0 0\n"
      // An automount point placed over a mount hides it.
      "/dev/sdb1 /data ext4 rw 0 0\n"
      "systemd-1 /data autofs rw,fd=25,direct 0 0\n"
      "/dev/sdc1 /srv ext4 rw 0 0\n";
  // Only "/" has an answer in the fake, so the other queries fail and give no rows. That does not
  // matter here: the test looks at which paths were asked, in what order and with which hint.
  std::vector<std::string> calls;
  std::vector<InventorySection> inventory;
  DiagnosticResult r = reviewFilesystems(
      mounts, fakeStatFS({{"/", percentFree(50)}}, &calls), inventory);
  // A statfs on an automount point can trigger the mount, so "/mnt/backup", "/net" and the hidden
  // "/data" must not appear. "/boot/efi" is asked because a real filesystem follows its automount
  // point, but with a bound. "/net/srv/iso" is a local image, yet its path leads through a network
  // share and can hang with it. "/srv" lies below neither and is asked directly.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "/", "/boot/efi (bounded)", "/net/srv (bounded)",
                       "/net/srv/iso (bounded)", "/srv"}));
  EXPECT_EQ(r.Status, kPass);
}

// A host tree with the root filesystem's device and its error record.
struct ErrorRecordCase {
  const char* name;
  const char* mounts;     // /proc/self/mounts
  // When this is nullptr the reader gets an empty string, so the device number is unknown and the
  // name must be found another way.
  const char* mountinfo;  // /proc/self/mountinfo; nullptr: absent
  // files below the host root (sysfs, /dev); a value "->..." makes a link
  std::vector<std::pair<std::string, std::string>> sysfs;
  const char* status;
  const char* reason;
  // Compared as text, so the order of the keys counts as well as their values.
  const char* raw;  // the "filesystem_errors" record as JSON; "" when none
};

// Must run after the host root has been created and before the review, which reads these files.
// Link targets are stored as given and need not exist.
void writeHostTree(const std::filesystem::path& root,
                   const ErrorRecordCase& c) {
  if (c.mountinfo)
    testing::writeFile(root / "proc/self/mountinfo", c.mountinfo);
  for (const auto& [path, content] : c.sysfs) {
    // `rfind` with position 0 can match only at the start, so this is a prefix test; a "->"
    // further inside the content stays plain file text.
    if (content.rfind("->", 0) == 0) {
      // Creating a link does not create its parent directories, so they have to be made first.
      std::filesystem::create_directories((root / path).parent_path());
      std::filesystem::create_symlink(content.substr(2), root / path);
    } else {
      testing::writeFile(root / path, content);
    }
  }
}

// Covers the ways from a mount to its error counter. With mountinfo, the device number 259:2 leads
// to the link sys/dev/block/259:2, whose last part, nvme0n1p2, names the directory in sys/fs/ext4.
// Without it, a plain name such as sda1 is used directly, and a mapper name is matched against
// each dm/name file. For btrfs, the directory is the one whose devices list holds the resolved
// device name.
TEST(ReviewFilesystems, RootErrorRecord) {
  // The target directories are not created in the tree, so the device name has to come from the
  // text of the link and not from following it.
  const std::string nvme_link =
      "->../../devices/pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1/nvme0n1p2";
  // Shared by the cases whose root is ext3 or ext4 with a count of 4. The btrfs case has its own
  // text, because its counters are per device and are cleared by a reset.
  const char* kErrors =
      "Root filesystem has recorded 4 error(s) since it was last checked.";
  // A count must be a number apart from the line end: "4\n" is accepted, while "4 errors\n" gives
  // no record at all. Time fields appear only when their files exist. An xfs root ignores the ext4
  // directory bearing its device name, even with 9 errors in it. For btrfs the counters are added
  // up, 0 + 1 + 0 + 3 + 0 = 4, and a device whose statistics read "invalid" contributes nothing;
  // if no device has readable counters, there is no record.
  const std::vector<ErrorRecordCase> cases = {
      {"no errors",
       "/dev/nvme0n1p2 / ext4 rw,relatime,errors=remount-ro 0 0\n",
       "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 "
       "rw,errors=remount-ro\n",
       {{"sys/dev/block/259:2", nvme_link},
        {"sys/fs/ext4/nvme0n1p2/errors_count", "0\n"},
        {"sys/fs/ext4/nvme0n1p2/first_error_time", "0\n"},
        {"sys/fs/ext4/nvme0n1p2/last_error_time", "0\n"}},
       kPass,
       "",
       R"([{"device":"/dev/nvme0n1p2","mount":"/","sysfs":"/sys/fs/ext4/nvme0n1p2",)"
       R"("errors_count":0,"first_error_time":0,"last_error_time":0}])"},
      {"errors",
       "/dev/nvme0n1p2 / ext4 rw,relatime,errors=remount-ro 0 0\n",
       "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 "
       "rw,errors=remount-ro\n",
       {{"sys/dev/block/259:2", nvme_link},
        {"sys/fs/ext4/nvme0n1p2/errors_count", "4\n"},
        {"sys/fs/ext4/nvme0n1p2/first_error_time", "1765800000\n"},
        {"sys/fs/ext4/nvme0n1p2/last_error_time", "1765800042\n"}},
       kFail,
       kErrors,
       R"([{"device":"/dev/nvme0n1p2","mount":"/","sysfs":"/sys/fs/ext4/nvme0n1p2",)"
       R"("errors_count":4,"first_error_time":1765800000,)"
       R"("last_error_time":1765800042}])"},
      {"no record",
       "/dev/nvme0n1p2 / ext4 rw 0 0\n",
       "29 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n",
       {{"sys/dev/block/259:2", nvme_link}},
       kPass,
       "",
       ""},
      {"a count that is no number",
       "/dev/sda1 / ext4 rw 0 0\n",
       nullptr,
       {{"sys/fs/ext4/sda1/errors_count", "4 errors\n"}},
       kPass,
       "",
       ""},
      {"mapper root",
       "/dev/mapper/vg-root / ext4 rw,relatime 0 0\n",
       "25 1 254:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n",
       {{"sys/dev/block/254:0", "->../../devices/virtual/block/dm-0"},
        {"sys/fs/ext4/dm-0/errors_count", "4"}},
       kFail,
       kErrors,
       R"([{"device":"/dev/mapper/vg-root","mount":"/","sysfs":"/sys/fs/ext4/dm-0",)"
       R"("errors_count":4}])"},
      {"root named /dev/root by the kernel",
       "/dev/root / ext4 rw,relatime 0 0\n",
       "18 1 259:0 / / rw,relatime - ext4 /dev/root rw\n",
       {{"sys/dev/block/259:0",
         "->../../devices/pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1"},
        {"sys/fs/ext4/nvme0n1/errors_count", "4"}},
       kFail,
       kErrors,
       R"([{"device":"/dev/root","mount":"/","sysfs":"/sys/fs/ext4/nvme0n1",)"
       R"("errors_count":4}])"},
      {"plain device name without mountinfo",
       "/dev/sda1 / ext3 rw 0 0\n",
       nullptr,
       {{"sys/fs/ext4/sda1/errors_count", "4"}},
       kFail,
       kErrors,
       R"([{"device":"/dev/sda1","mount":"/","sysfs":"/sys/fs/ext4/sda1",)"
       R"("errors_count":4}])"},
      {"errors on another filesystem are kept, not judged",
       "/dev/sda1 / xfs rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n",
       "20 1 8:1 / / rw - xfs /dev/sda1 rw\n"
       "21 20 8:17 / /data rw - ext4 /dev/sdb1 rw\n",
       {{"sys/dev/block/8:17", "->../../devices/x/block/sdb/sdb1"},
        {"sys/fs/ext4/sdb1/errors_count", "2"},
        {"sys/fs/ext4/sda1/errors_count", "9"}},
       kPass,
       "",
       R"([{"device":"/dev/sdb1","mount":"/data","sysfs":"/sys/fs/ext4/sdb1",)"
       R"("errors_count":2}])"},
      {"mapper root without mountinfo",
       "/dev/mapper/vg-root / ext4 rw 0 0\n",
       nullptr,
       {{"sys/block/dm-0/dm/name", "vg-swap\n"},
        {"sys/block/dm-1/dm/name", "vg-root\n"},
        {"sys/fs/ext4/dm-1/errors_count", "4"}},
       kFail,
       kErrors,
       R"([{"device":"/dev/mapper/vg-root","mount":"/",)"
       R"("sysfs":"/sys/fs/ext4/dm-1","errors_count":4}])"},
      {"btrfs root with device errors",
       "/dev/disk/by-uuid/5a1e /  btrfs rw,subvol=/root 0 0\n",
       "30 1 0:27 /root / rw - btrfs /dev/disk/by-uuid/5a1e rw\n",
       {{"dev/disk/by-uuid/5a1e", "->../../nvme0n1p3"},
        {"sys/fs/btrfs/features/x", ""},
        {"sys/fs/btrfs/0abb/devices/sda1", "->../../../devices/x/sda1"},
        {"sys/fs/btrfs/7f07/devices/nvme0n1p3",
         "->../../../devices/x/nvme0n1p3"},
        {"sys/fs/btrfs/7f07/devinfo/1/error_stats",
         "write_errs 0\nread_errs 1\nflush_errs 0\ncorruption_errs 3\n"
         "generation_errs 0\n"},
        {"sys/fs/btrfs/7f07/devinfo/2/error_stats", "invalid\n"}},
       kFail,
       "Root filesystem devices have counted errors: write 0, read 1, flush "
       "0, corruption 3, generation 0 since the counters were last reset; "
       "after the repair, \"btrfs device stats --reset /\" clears them.",
       R"([{"device":"/dev/disk/by-uuid/5a1e","mount":"/",)"
       R"("sysfs":"/sys/fs/btrfs/7f07","errors_count":4,"write_errs":0,)"
       R"("read_errs":1,"flush_errs":0,"corruption_errs":3,)"
       R"("generation_errs":0}])"},
      {"btrfs root whose counters are not read yet",
       "/dev/sda2 / btrfs rw 0 0\n",
       nullptr,
       {{"sys/fs/btrfs/7f07/devices/sda2", "->../../../devices/x/sda2"},
        {"sys/fs/btrfs/7f07/devinfo/1/error_stats", "invalid\n"}},
       kPass,
       "",
       ""},
      {"a hostile source or device number reads nothing outside sysfs",
       "/dev/../../tmp / ext4 rw 0 0\n/dev/../sys/fs/ext4/sda1 /x btrfs rw 0 "
       "0\n",
       "20 1 8:1/../../.. / / rw - ext4 /dev/../../tmp rw\n",
       {{"tmp/errors_count", "4"},
        {"sys/fs/ext4/tmp/errors_count", "4"},
        {"sys/fs/ext4/sda1/errors_count", "4"},
        {"sys/fs/btrfs/7f07/devices/sda1", "->../../../devices/x/sda1"},
        {"sys/fs/btrfs/7f07/devinfo/1/error_stats",
         "write_errs 1\nread_errs 0\nflush_errs 0\ncorruption_errs 0\n"
         "generation_errs 0\n"}},
       kPass,
       "",
       ""},
  };
  for (const ErrorRecordCase& c : cases) {
    // Declared before the host root scope, which is therefore destroyed first, while the directory
    // it points to still exists.
    TempDir root;
    ScopedHostRoot host(root.str());
    writeHostTree(root.path(), c);
    const std::string mountinfo =
        c.mountinfo ? testing::readWhole(root / "proc/self/mountinfo") : "";
    std::vector<InventorySection> inventory;
    DiagnosticResult r = reviewFilesystems(
        c.mounts,
        fakeStatFS({{"/", percentFree(50)}, {"/data", percentFree(50)}}),
        inventory,
        [&](const std::string& source, const std::string& mount_point,
            const std::string& type) {
          // The real reader runs here, unlike the capacity query. The review calls it per mount,
          // and this wrapper adds the mountinfo text, which the callback's signature does not
          // carry.
          return readFilesystemErrors(mountinfo, source, mount_point, type);
        });
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    // `find` leaves the record untouched, so a missing key can be told apart from an empty one;
    // the cases write a missing key as "".
    auto raw = r.Raw.find("filesystem_errors");
    EXPECT_EQ(raw == r.Raw.end() ? "" : writeJson(raw->second, 0), c.raw)
        << c.name;
    // The table keeps its columns and rows whatever the record says.
    EXPECT_EQ(inventory.at(0).Tables.at(0).Columns.size(), 7u) << c.name;
  }
}

// Several root issues keep a fixed order in the reason: capacity, read-only state, then recorded
// errors. 5 percent alone would only warn; the other two raise the status to a failure. The
// summary still speaks of capacity and mount state.
TEST(ReviewFilesystems, ErrorsAddToTheOtherRootIssues) {
  std::vector<InventorySection> inventory;
  DiagnosticResult r = reviewFilesystems(
      "/dev/sda1 / ext4 ro 0 0\n", fakeStatFS({{"/", percentFree(5)}}),
      inventory,
      [](const std::string&, const std::string&, const std::string&) {
        return std::optional<FilesystemErrors>(
            FilesystemErrors{.SysfsDir = "/sys/fs/ext4/sda1", .Count = 1});
      });
  EXPECT_EQ(r.Status, kFail);
  EXPECT_EQ(r.Summary,
            "The root filesystem has a critical capacity or mount-state "
            "problem.");
  EXPECT_EQ(r.Reason,
            "Root filesystem has only 5.0% free. Root filesystem is mounted "
            "read-only. Root filesystem has recorded 1 error(s) since it was "
            "last checked.");
}

// A root the kernel has stopped still answers statfs and reads "rw" in the
// mount table; reading its root directory is what fails.
TEST(ReviewFilesystems, RootDirectoryRead) {
  struct Case {
    const char* name;
    // A default-made probe means that the directory was read without trouble.
    DirectoryProbe probe;
    const char* status;
    const char* reason;
    const char* raw;  // "root_read_error"; "" when absent
  };
  // The verdict depends on the error code and the timeout flag, not on the message. EIO fails the
  // root whether opening or reading hit it, a timeout makes the review incomplete, and EACCES
  // changes nothing except that the message is kept in the raw data.
  const Case cases[] = {
      {"healthy", {}, kPass, "", ""},
      {"shut down",
       {.error = Error{"open /: Input/output error", EIO}},
       kFail,
       "Root filesystem returns I/O errors: the kernel has stopped it.",
       "open /: Input/output error"},
      {"read fails",
       {.error = Error{"read directory /: Input/output error", EIO}},
       kFail,
       "Root filesystem returns I/O errors: the kernel has stopped it.",
       "read directory /: Input/output error"},
      {"no answer",
       {.error = Error{"read directory /: no answer within 5000 ms"},
        .TimedOut = true},
       kIncomplete,
       "The root filesystem did not answer a directory read within 5 "
       "seconds.",
       "read directory /: no answer within 5000 ms"},
      // Kept, not judged: only an I/O error says the kernel stopped it.
      {"other error",
       {.error = Error{"open /: Permission denied", EACCES}},
       kPass,
       "",
       "open /: Permission denied"},
  };
  for (const Case& c : cases) {
    std::vector<InventorySection> inventory;
    std::vector<std::string> probed;
    DiagnosticResult r = reviewFilesystems(
        "/dev/sda2 / xfs rw,relatime 0 0\n/dev/sda1 /boot xfs rw 0 0\n",
        fakeStatFS({{"/", percentFree(50)}, {"/boot", percentFree(50)}}),
        inventory, {}, [&](const std::string& mount_point) {
          // Recording the argument lets the test show that the root alone is probed, and just
          // once, although "/boot" is in the table too.
          probed.push_back(mount_point);
          return c.probe;
        });
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Reason, c.reason) << c.name;
    auto raw = r.Raw.find("root_read_error");
    EXPECT_EQ(raw == r.Raw.end() ? "" : raw->second.asString(), c.raw)
        << c.name;
    // A failed or silent probe must not cost any rows, so both mounts are still listed, as the
    // next check shows.
    EXPECT_EQ(probed, std::vector<std::string>{"/"}) << c.name;
    EXPECT_EQ(inventory.at(0).Tables.at(0).Rows.size(), 2u) << c.name;
  }
}

// Mounts that never answer: a stop ends the review at once with the rows
// it has, instead of after five seconds per mount.
TEST(ReviewFilesystems, AStopEndsTheReviewWithTheRowsSoFar) {
  StopFlag stop;
  // The thread holds a reference to `stop`, so it must be joined before that goes out of scope;
  // destroying a thread that is still joinable would also end the program.
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.request(SIGINT);
  });
  // Sleeps far longer than the limit for one query. It captures nothing, so a call that is still
  // asleep after the test has moved on touches none of its locals.
  auto hung = [](const std::string&) -> Result<FSStats> {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return {};
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<InventorySection> inventory;
  DiagnosticResult r = reviewFilesystems(
      "/dev/sda1 / ext4 rw 0 0\n"
      "fuse1 /mnt/a fuse.sshfs rw 0 0\nfuse2 /mnt/b fuse.sshfs rw 0 0\n"
      "fuse3 /mnt/c fuse.sshfs rw 0 0\n",
      [&](const std::string& mount_point, bool may_hang) {
        // The local root answers at once and gives the single row expected below. The sshfs mounts
        // carry the hint and go through the bounded query.
        if (!may_hang) return Result<FSStats>{.value = percentFree(50)};
        // The same flag goes to the query and to the review. The query needs it to give up its
        // current wait, and the review needs it to skip the mounts that are left.
        return statFSWithin(mount_point, kRemoteStatFSLimit, hung, &stop);
      },
      inventory, {}, {}, &stop);
  // Taken before the join, so the time covers the review alone. The stop comes after about half a
  // second; waiting out five seconds for each of three mounts would take about fifteen.
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_TRUE(r.StopJudged);
  EXPECT_EQ(r.Reason, "Interrupted by SIGINT.");
  EXPECT_EQ(r.Details, std::vector<std::string>{
                           "Interrupted by SIGINT: stopped after reviewing 1 "
                           "filesystem(s)."});
  // Only "/" is listed. A query cut short by the stop gives no "unavailable" row, unlike one that
  // ran into its time limit.
  EXPECT_EQ(inventory.at(0).Tables.at(0).Rows.size(), 1u);

  // A root failure found before the stop stands.
  inventory.clear();
  StopFlag after_root;
  DiagnosticResult failed = reviewFilesystems(
      "/dev/sda1 / ext4 ro 0 0\nfuse1 /mnt/a fuse.sshfs rw 0 0\n",
      [&after_root](const std::string& mount_point, bool) {
        // Runs for each query, so it also fails if the review goes on to "/mnt/a" after the stop,
        // which is requested during the root query itself.
        EXPECT_EQ(mount_point, "/");
        after_root.request(SIGTERM);
        return Result<FSStats>{.value = percentFree(50)};
      },
      inventory, {}, {}, &after_root);
  // The read-only root was already known, so the stop does not lower the failure to an incomplete
  // result.
  EXPECT_EQ(failed.Status, kFail);
  EXPECT_TRUE(failed.StopJudged);
}

TEST(MountDeviceNumber, RealMountinfo) {
  const std::string mountinfo = fixture(
      "storage/mountinfo_k8s-node_escaped-040_overlay-storage-bind.txt");
  // The lookup needs source, mount point and type to agree. The same source and mount point with
  // type "xfs" give an empty string further down, which stands for no device number.
  EXPECT_EQ(mountDeviceNumber(mountinfo, "/dev/dm-2", "/", "ext4"), "259:2");
  // The mount point as the table writes it, escape and all.
  EXPECT_EQ(mountDeviceNumber(
                mountinfo, "/dev/sda",
                "/var/lib/kubelet/plugins/kubernetes.io/vsphere-volume/mounts/"
                "[vsanDatastore]\\040bafb9e5a-8856-7e6c-699c-801844e77a4a/"
                "kubernetes-dynamic-pvc-3eba5bba-48a3-11e8-89ab-005056b92113."
                "vmdk",
                "ext4"),
            "260:0");
  EXPECT_EQ(mountDeviceNumber(mountinfo, "/dev/dm-2", "/", "xfs"), "");
  EXPECT_EQ(mountDeviceNumber(mountinfo, "proc", "/proc", "proc"), "");
}

class FilesystemHealthTest : public ::testing::Test {
 protected:
  // The order of these members matters: the initializer of `host_` uses `root_`, and destruction
  // runs in reverse, so the directory outlives the host root setting.
  TempDir root_;
  ScopedHostRoot host_{root_.str()};
  TestRun t_;
};

// The tree is left empty, so opening the mount table fails. The run then gets no inventory section
// at all, in contrast to a readable table without reviewable mounts.
TEST_F(FilesystemHealthTest, UnreadableMountTableIsIncomplete) {
  DiagnosticResult r = testFilesystemHealth(t_.runner);
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_EQ(r.Summary, "Mounted filesystems could not be enumerated.");
  EXPECT_EQ(r.Reason, "open " + root_.str() +
                          "/proc/self/mounts: No such file or directory");
  EXPECT_TRUE(r.Raw.empty());
  EXPECT_TRUE(t_.run.Inventory.empty());
}

// The real capacity query runs here, so the numbers are those of the filesystem holding the
// temporary directory. The status depends on them and is therefore not checked.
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

TEST_F(FilesystemHealthTest, ReadsTheRootErrorRecordUnderTheHostRoot) {
  testing::writeFiles(
      root_.path(),
      {{"proc/self/mounts",
        "/dev/mapper/vg-root / ext4 rw,relatime,errors=remount-ro 0 0\n"},
       {"proc/self/mountinfo",
        "25 1 254:0 / / rw,relatime - ext4 /dev/mapper/vg-root rw\n"},
       {"sys/fs/ext4/dm-0/errors_count", "4\n"},
       {"sys/fs/ext4/dm-0/first_error_time", "1765800000\n"}});
  // The link below needs this directory to exist already. Its target is missing on purpose in the
  // tree; the last part, "dm-0", is what leads to the counter.
  std::filesystem::create_directories(root_.path() / "sys/dev/block");
  std::filesystem::create_symlink("../../devices/virtual/block/dm-0",
                                  root_.path() / "sys/dev/block/254:0");
  DiagnosticResult r = testFilesystemHealth(t_.runner);
  EXPECT_EQ(r.Status, kFail);
  // Searched for as a part of the reason, since low free space on the machine running the test
  // could put another sentence in front. The status is a failure either way.
  EXPECT_NE(r.Reason.find("Root filesystem has recorded 4 error(s) since it "
                          "was last checked."),
            std::string::npos);
  EXPECT_EQ(r.Raw["filesystem_errors"]
                .asList()
                .at(0)
                .find("first_error_time")
                ->asUint(),
            1765800000u);
}

}  // namespace
}  // namespace quav
