// The machine's own filesystems judged from what they record on disk, for
// a run started from a boot medium.
#include <gtest/gtest.h>

#include <filesystem>

#include "checks/storage.h"
#include "probe/json_writer.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::fixture;
using testing::fixturePath;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;

CommandResult printed(const std::string& text, int exit_code = 0,
                      const std::string& error = "") {
  return {.ExitCode = exit_code, .Stdout = text, .Stderr = error};
}

std::string volume(const std::string& name) {
  return fixture("storage/volumes/" + name);
}

struct ToolCase {
  const char* what;
  CommandResult run;
  VolumeState state;
  const char* note;
};

TEST(VolumeJudges, Ext2To4FromDumpe2fs) {
  const ToolCase cases[] = {
      {"errors and a journal to recover",
       printed(volume("dumpe2fs-h_ext4_errors-eio_needs-recovery.txt")),
       VolumeState::kErrors,
       "it has recorded 4 error(s) since it was last checked, the last on "
       "Tue Jul  8 05:50:36 2025 in ext4_check_bdev_write_error (EIO); its "
       "journal needs recovery: it was not unmounted cleanly"},
      {"a journal to recover, state clean",
       printed(volume("dumpe2fs-h_ext4_needs-recovery_kali.txt")),
       VolumeState::kUnclean,
       "its journal needs recovery: it was not unmounted cleanly"},
      {"clean ext2", printed(volume("dumpe2fs-h_ext2_clean_flash-howto.txt")),
       VolumeState::kClean, "clean"},
      {"ext2 left mounted",
       printed("Filesystem features:      dir_index filetype sparse_super\n"
               "Filesystem state:         not clean"),
       VolumeState::kUnclean,
       "it is marked not clean: it was not unmounted cleanly"},
      {"error flag without a count",
       printed("Filesystem features:      has_journal\n"
               "Filesystem state:         not clean with errors"),
       VolumeState::kErrors,
       "it is marked as having errors; it is marked not clean: it was not "
       "unmounted cleanly"},
      {"not ext at all",
       printed("", 1,
               "dumpe2fs: Bad magic number in super-block while trying to "
               "open /dev/sda1\nCouldn't find valid filesystem superblock."),
       VolumeState::kNotJudged,
       "dumpe2fs could not read it: dumpe2fs: Bad magic number in "
       "super-block while trying to open /dev/sda1"},
      {"killed at its limit",
       {.ExitCode = -1, .TimedOut = true},
       VolumeState::kNotJudged,
       ""},
  };
  for (const ToolCase& c : cases) {
    VolumeFinding f = judgeExtSuperblock("/dev/sda2", c.run);
    EXPECT_EQ(f.State, c.state) << c.what;
    if (*c.note) {
      EXPECT_EQ(f.Note, c.note) << c.what;
    }
    EXPECT_FALSE(f.Note.empty()) << c.what;
    EXPECT_EQ(f.Device, "/dev/sda2");
    ASSERT_TRUE(f.Tool.has_value());
  }
}

TEST(VolumeJudges, XfsFromItsLogAndBtrfsFromItsSuperblock) {
  const std::string dirty_xfs =
      "its log is dirty: it was not unmounted "
      "cleanly, and the log is replayed at its next "
      "mount";
  const ToolCase xfs[] = {
      {"dirty log", printed(volume("xfs_logprint-t_dirty_fibrevillage.txt")),
       VolumeState::kUnclean, dirty_xfs.c_str()},
      {"clean log", printed(volume("xfs_logprint-t_clean_new-300m.txt")),
       VolumeState::kClean, "clean"},
      // A long log cut at the time limit still has its header.
      {"cut short after the header",
       {.ExitCode = -1,
        .Stdout = volume("xfs_logprint-t_dirty_fibrevillage.txt"),
        .TimedOut = true},
       VolumeState::kUnclean,
       dirty_xfs.c_str()},
      {"no header", printed("", 1, "xfs_logprint: unexpected magic number"),
       VolumeState::kNotJudged,
       "xfs_logprint could not read it: xfs_logprint: unexpected magic "
       "number"},
  };
  for (const ToolCase& c : xfs) {
    VolumeFinding f = judgeXfsLog("/dev/sda3", c.run);
    EXPECT_EQ(f.State, c.state) << c.what;
    EXPECT_EQ(f.Note, c.note) << c.what;
    EXPECT_EQ(f.Type, "xfs");
    // The reports keep the header, not the transactions.
    ASSERT_TRUE(f.Tool.has_value());
    EXPECT_EQ(f.Tool->Stdout.find("TRANS:"), std::string::npos) << c.what;
  }

  const std::string clean =
      volume("btrfs-dump-super_clean-log_backup-crypt.txt");
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = clean;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const ToolCase btrfs[] = {
      {"clean", printed(clean), VolumeState::kClean, "clean"},
      {"a tree log left",
       printed(volume("btrfs-show-super_log-root_raid10.txt")),
       VolumeState::kUnclean,
       "it has a tree log to replay: it was not unmounted cleanly"},
      {"the error flag", printed(replaced("flags\t\t\t0x1", "flags\t\t\t0x5")),
       VolumeState::kErrors, "its superblock carries the error flag"},
      {"a bad checksum",
       printed(replaced("0x3ce13204 [match]", "0x3ce13204 [DON'T MATCH]")),
       VolumeState::kErrors, "its superblock checksum does not match"},
      {"no superblock",
       printed("", 1, "ERROR: bad magic on superblock on /dev/sda4"),
       VolumeState::kNotJudged,
       "btrfs could not read it: ERROR: bad magic on superblock on /dev/sda4"},
      {"a flags field that is no number",
       printed(replaced("flags\t\t\t0x1", "flags\t\t\t0xzz")),
       VolumeState::kNotJudged, "btrfs exited 0."},
  };
  for (const ToolCase& c : btrfs) {
    VolumeFinding f = judgeBtrfsSuperblock("/dev/sda4", c.run);
    EXPECT_EQ(f.State, c.state) << c.what;
    EXPECT_EQ(f.Note, c.note) << c.what;
  }
}

TEST(VolumeJudges, NtfsFromItsVolumeFlags) {
  const ToolCase cases[] = {
      {"clean", printed(volume("ntfsinfo-m_clean_new-64m.txt")),
       VolumeState::kClean, "clean"},
      {"dirty", printed(volume("ntfsinfo-f-m_dirty_after-ntfsfix.txt")),
       VolumeState::kUnclean,
       "Windows marked it dirty: it was not shut down cleanly, or a disk "
       "check is scheduled for Windows' next start"},
      {"refused",
       printed("", 1,
               "Failed to mount '/dev/sda5': Input/output error\nNTFS is "
               "either inconsistent, or there is a hardware fault"),
       VolumeState::kNotJudged,
       "ntfsinfo could not read it: Failed to mount '/dev/sda5': "
       "Input/output error"},
      {"flags that are no number",
       printed("Volume Information\n\tVolume Flags: DIRTY\n"),
       VolumeState::kNotJudged, "ntfsinfo exited 0."},
  };
  for (const ToolCase& c : cases) {
    VolumeFinding f = judgeNtfsVolume("/dev/sda5", c.run);
    EXPECT_EQ(f.State, c.state) << c.what;
    EXPECT_EQ(f.Note, c.note) << c.what;
    EXPECT_EQ(f.Type, "ntfs");
  }
}

TEST(VolumeJudges, BlkidExportNamesTypeUsageAndLabel) {
  VolumeIdentity ext4 =
      parseBlkidExport(volume("blkid-p-export_ext4_home.txt"));
  EXPECT_EQ(ext4.Type, "ext4");
  EXPECT_EQ(ext4.Usage, "filesystem");
  EXPECT_EQ(ext4.Label, "home");
  VolumeIdentity swap = parseBlkidExport(volume("blkid-p-export_swap.txt"));
  EXPECT_EQ(swap.Type, "swap");
  EXPECT_EQ(swap.Label, "");
  EXPECT_EQ(parseBlkidExport("PTTYPE=gpt\n").Type, "");
}

VolumeFinding found(const char* device, const char* type, VolumeState state,
                    const char* note) {
  return {.Device = device, .Type = type, .State = state, .Note = note};
}

TEST(InstalledFilesystems, TheWorstStateDecidesAndEveryOneIsNamed) {
  const VolumeFinding clean =
      found("/dev/sda1", "ext4", VolumeState::kClean, "clean");
  const VolumeFinding dirty =
      found("/dev/sda2", "xfs", VolumeState::kUnclean, "its log is dirty");
  const VolumeFinding broken =
      found("/dev/sda3", "ext4", VolumeState::kErrors, "it has recorded 2");
  const VolumeFinding exfat =
      found("/dev/sda4", "exfat", VolumeState::kNotJudged,
            "there is no read-only check of exfat here");
  const VolumeFinding swap =
      found("/dev/sda5", "swap", VolumeState::kOther, "swap space");
  struct Case {
    std::vector<VolumeFinding> volumes;
    CheckStatus status;
    const char* summary;
    const char* reason;
  };
  const Case cases[] = {
      {{clean, dirty, broken, exfat, swap},
       kFail,
       "1 filesystem(s) on this machine's drives have recorded errors.",
       "/dev/sda3 (ext4): it has recorded 2. /dev/sda2 (xfs): its log is "
       "dirty. Not judged: /dev/sda4 (exfat): there is no read-only check of "
       "exfat here."},
      {{clean, dirty, swap},
       kWarning,
       "1 filesystem(s) on this machine's drives were not shut down cleanly.",
       "/dev/sda2 (xfs): its log is dirty."},
      {{clean, exfat, swap},
       kPass,
       "Reviewed the recorded state of 1 filesystem(s) on this machine's "
       "drives.",
       "Not judged: /dev/sda4 (exfat): there is no read-only check of "
       "exfat here."},
      {{exfat, swap},
       kIncomplete,
       "The filesystems on this machine's drives could not be judged.",
       "Not judged: /dev/sda4 (exfat): there is no read-only check of "
       "exfat here."},
      {{swap},
       kNotApplicable,
       "No filesystem was found on this machine's drives.",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<InventorySection> inventory;
    DiagnosticResult r = judgeInstalledFilesystems(c.volumes, inventory, "sdb");
    EXPECT_EQ(r.Status, c.status) << c.summary;
    EXPECT_EQ(r.Summary, c.summary);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Name, "Filesystem capacity and mount health");
    EXPECT_EQ(r.Recommended.empty(), c.status != kFail && c.status != kWarning);
    ASSERT_EQ(r.Details.size(), 1u);
    EXPECT_NE(r.Details[0].find("boot medium /dev/sdb"), std::string::npos);
    ASSERT_EQ(inventory.size(), 1u);
    EXPECT_EQ(inventory[0].Title, "Filesystems on this machine's drives");
    ASSERT_EQ(inventory[0].Tables.size(), 1u);
    EXPECT_EQ(inventory[0].Tables[0].Rows.size(), c.volumes.size());
    EXPECT_EQ(r.Raw["volumes"].asList().size(), c.volumes.size());
  }
}

// A machine with its own drive sda (an ext4 whose journal needs recovery, a
// dirty XFS, swap, an unformatted partition) and the stick sdb it was
// started from; the tools print real captures and log what they were asked.
class MachineFilesystemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* part : {"sda1", "sda2", "sda3", "sda4"})
      testing::writeFiles(root_.path() / "sys/block/sda",
                          {{std::string(part) + "/partition", "1\n"}});
    testing::writeFiles(root_.path() / "sys/block",
                        {{"sda/size", "4194304\n"},
                         {"sdb/size", "2097152\n"},
                         {"sdb/sdb1/partition", "1\n"}});
    calls_ = (root_.path() / "calls").string();
    auto log = [this](const std::string& name) {
      return "echo \"" + name + " $*\" >> " + calls_ + "\n";
    };
    auto cat = [](const std::string& name) {
      return "/bin/cat " + fixturePath("storage/volumes/" + name);
    };
    tools_.add("blkid",
               log("blkid") +
                   "case \"$4\" in\n"
                   "/dev/sda1) " +
                   cat("blkid-p-export_ext4_home.txt") +
                   " ;;\n"
                   "/dev/sda2) printf 'TYPE=xfs\\nUSAGE=filesystem\\n' ;;\n"
                   "/dev/sda3) " +
                   cat("blkid-p-export_swap.txt") +
                   " ;;\n"
                   "/dev/sdb1) printf 'TYPE=vfat\\nLABEL=QUAVREPORTS\\n' ;;\n"
                   "*) exit 2 ;;\nesac");
    tools_.add("dumpe2fs", log("dumpe2fs") +
                               cat("dumpe2fs-h_ext4_needs-recovery_kali.txt"));
    tools_.add(
        "xfs_logprint",
        log("xfs_logprint") + cat("xfs_logprint-t_dirty_fibrevillage.txt"));
    t_.runner.BootMedium = "/dev/sdb";
  }
  std::string calls() const { return testing::readWhole(calls_); }

  TempDir root_;
  ScopedHostRoot host_{root_.str()};
  FakeTools tools_;
  TestRun t_;
  std::string calls_;
};

TEST_F(MachineFilesystemsTest, NamesTheExt4AndXfsStatesAndLeavesTheStickOut) {
  DiagnosticResult r = testFilesystemHealth(t_.runner);
  EXPECT_EQ(r.Status, kWarning);
  EXPECT_EQ(r.Summary,
            "2 filesystem(s) on this machine's drives were not shut down "
            "cleanly.");
  EXPECT_EQ(r.Reason,
            "/dev/sda1 (ext4, \"home\"): its journal needs recovery: it was "
            "not unmounted cleanly. /dev/sda2 (xfs): its log is dirty: it was "
            "not unmounted cleanly, and the log is replayed at its next "
            "mount.");
  // Each device read once, with read-only tools; the stick never.
  EXPECT_EQ(calls(),
            "blkid -p -o export /dev/sda1\n"
            "dumpe2fs -h /dev/sda1\n"
            "blkid -p -o export /dev/sda2\n"
            "xfs_logprint -t /dev/sda2\n"
            "blkid -p -o export /dev/sda3\n"
            "blkid -p -o export /dev/sda4\n");
  EXPECT_EQ(calls().find("sdb"), std::string::npos);
  ASSERT_EQ(t_.run.Inventory.size(), 1u);
  const InventoryTable& table = t_.run.Inventory[0].Tables[0];
  ASSERT_EQ(table.Rows.size(), 3u);  // sda4 holds nothing
  EXPECT_EQ(table.Rows[2],
            (std::vector<std::string>{"/dev/sda3", "swap", "",
                                      "not a filesystem", "swap space"}));
  EXPECT_GE(r.DurationSeconds, 0);
}

TEST_F(MachineFilesystemsTest, WithoutItsToolsEveryFilesystemIsNamedUnjudged) {
  FakeTools none;  // PATH holds no tool at all
  DiagnosticResult r = testFilesystemHealth(t_.runner);
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_EQ(r.Reason,
            "Not judged: /dev/sda1 (unknown): blkid is not on this system to "
            "tell its type. Not judged: /dev/sda2 (unknown): blkid is not on "
            "this system to tell its type. Not judged: /dev/sda3 (unknown): "
            "blkid is not on this system to tell its type. Not judged: "
            "/dev/sda4 (unknown): blkid is not on this system to tell its "
            "type.");
}

TEST_F(MachineFilesystemsTest, AStopEndsTheReviewBeforeTheNextPartition) {
  StopFlag stop;
  stop.request(SIGTERM);
  t_.runner.Stop = &stop;
  DiagnosticResult r = testFilesystemHealth(t_.runner);
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace quav
