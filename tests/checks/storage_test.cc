/*
 * Checks how block devices are found in sysfs and how they are shown. physicalBlockDevices filters
 * and reads the entries, storageSection turns them into an inventory table, checkedDrives drops
 * the boot medium, and testStorageInventory combines these with the output of lsblk. The fixture
 * builds a temporary host root for each test, and tools come from fakes, so the real drives of the
 * machine play no part. The inventory goes into the run object, while the status, details and raw
 * data are in the returned result.
 */
#include "checks/storage.h"

#include <gtest/gtest.h>

#include "probe/json_writer.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;
using testing::writeFile;

class StorageInventoryTest : public ::testing::Test {
 protected:
  // An entry under sys/block; `size` "" leaves the size file out.
  void addBlock(const std::string& name, const std::string& size) {
    // The directory is made even without a size file, so a test can tell a drive with no size from
    // one that is not there.
    fs::path dir = root_.path() / "sys/block" / name;
    fs::create_directories(dir);
    if (!size.empty()) writeFile(dir / "size", size);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const BlockDevice& d : physicalBlockDevices()) out.push_back(d.Name);
    return out;
  }
  TempDir root_;
  // Declared after root_ because its initializer uses that path.
  ScopedHostRoot host_{root_.str()};
  FakeTools tools_;  // no lsblk unless a test adds one
};

TEST_F(StorageInventoryTest, NameFiltersAndSizeRules) {
  struct Case {
    const char* name;
    const char* size;
    bool listed;
  };
  // The first seven have a usable size and are dropped by name alone. The next four have an
  // accepted kind of name but a size that is zero, blank, missing or not a plain number. "12abc"
  // must not be read as 12.
  const Case cases[] = {
      {"loop0", "100\n", false}, {"ram15", "100", false},
      {"zram0", "100", false},   {"dm-0", "100", false},
      {"md127", "100", false},   {"sr0", "100", false},
      {"fd0", "100", false},     {"sdz", "0\n", false},
      {"sdy", " \n", false},     {"sdx", "", false},  // no size file
      {"sdw", "12abc", false},   {"sdb", "8", true},
      {"vda", "8", true},        {"nvme0n1", "8\n", true},
      {"mmcblk0", "8", true},    {"sdaa", "8", true},
      {"sda", "8", true},        {"nbd0", "8", true},
  };
  for (const Case& c : cases) addBlock(c.name, c.size);
  // Names are sorted as text, so sdaa falls between sda and sdb. The entries were added in another
  // order.
  EXPECT_EQ(names(), (std::vector<std::string>{"mmcblk0", "nbd0", "nvme0n1",
                                               "sda", "sdaa", "sdb", "vda"}));
}

TEST_F(StorageInventoryTest, ReadsSizeModelAndMedia) {
  // The padding and newlines imitate sysfs text, which has to be trimmed. sdb and sdc lack the
  // identity files, which must give empty strings and not drop the drive.
  testing::writeFiles(root_.path() / "sys/block",
                      {{"sda/size", "976773168\n"},
                       {"sda/queue/rotational", "1\n"},
                       {"sda/device/vendor", "ATA     \n"},
                       {"sda/device/model", "EXAMPLE SSD 1TB \n"},
                       {"sda/device/serial", " S123\n"},
                       {"sdb/size", "8"},
                       {"sdb/queue/rotational", "2"},
                       {"sdc/size", "8"},
                       {"sdc/queue/rotational", "0"}});
  std::vector<BlockDevice> devices = physicalBlockDevices();
  ASSERT_EQ(devices.size(), 3u);
  const BlockDevice& sda = devices[0];
  EXPECT_EQ(sda.Path, "/dev/sda");
  // 976773168 sectors of 512 bytes are 500107862016 bytes.
  EXPECT_EQ(sda.Size, 500107862016u);
  EXPECT_EQ(sda.Vendor, "ATA");
  EXPECT_EQ(sda.Model, "EXAMPLE SSD 1TB");
  EXPECT_EQ(sda.Serial, "S123");
  // Only "1" means rotational; the "2" of the next drive is not taken as true.
  EXPECT_TRUE(sda.Rotational);
  EXPECT_FALSE(devices[1].Rotational);  // "2"
  EXPECT_FALSE(devices[2].Rotational);  // "0"
  // The size "8" becomes 8 * 512 = 4096 bytes. Empty fields are still written, and the keys start
  // with capitals.
  EXPECT_EQ(writeJson(toValue(devices[1]), 0),
            R"({"Name":"sdb","Path":"/dev/sdb","Size":4096,"Model":"",)"
            R"("Serial":"","Vendor":"","Rotational":false})");
}

TEST(StorageSection, RowCells) {
  struct Case {
    const char* vendor;
    const char* model;
    bool rotational;
    const char* model_cell;
    const char* media_cell;
  };
  // Vendor and model are joined by one blank, which must not be left in front when the vendor is
  // empty.
  const Case cases[] = {
      {"ATA", "EXAMPLE SSD 1TB", false, "ATA EXAMPLE SSD 1TB",
       "Solid state / non-rotational"},
      {"", "EXAMPLE SSD 1TB", true, "EXAMPLE SSD 1TB", "Rotational"},
      {"", "", false, "", "Solid state / non-rotational"},
  };
  for (const Case& c : cases) {
    InventorySection section = storageSection({{.Name = "sda",
                                                .Path = "/dev/sda",
                                                .Size = 500107862016,
                                                .Model = c.model,
                                                .Serial = "S1",
                                                .Vendor = c.vendor,
                                                .Rotational = c.rotational}});
    ASSERT_EQ(section.Tables.size(), 1u);
    // 500107862016 / 1073741824 is about 465.76, shown as 465.8 GiB.
    EXPECT_EQ(section.Tables[0].Rows,
              (std::vector<std::vector<std::string>>{
                  {"/dev/sda", c.model_cell, "S1", "465.8 GiB", c.media_cell}}))
        << c.vendor << "|" << c.model;
  }
}

TEST_F(StorageInventoryTest, NoDrivesIsIncompleteWithEmptySection) {
  TestRun t;
  DiagnosticResult r = testStorageInventory(t.runner);
  EXPECT_EQ(r.Status, kIncomplete);
  EXPECT_EQ(r.Summary,
            "No physical block devices could be enumerated from Linux sysfs.");
  EXPECT_EQ(r.Details.front(), "Physical devices: 0");
  // With no drives the device list is null in the raw data, while the table rows checked below are
  // an empty list.
  EXPECT_TRUE(r.Raw["devices"].isNull());
  // The lsblk entry is present but has an empty command and zero values: no lsblk was added, so
  // there is no output to keep.
  EXPECT_EQ(writeJson(r.Raw["lsblk"], 0),
            R"({"command":"","exit_code":0,"stdout":"","stderr":"",)"
            R"("timed_out":false,"duration_ms":0})");
  // The section is added even without drives, so the inventory shows an empty table under its
  // usual title and columns.
  ASSERT_EQ(t.run.Inventory.size(), 1u);
  const InventorySection& section = t.run.Inventory[0];
  EXPECT_EQ(section.Title, "Physical storage");
  EXPECT_TRUE(section.Items.empty());
  ASSERT_EQ(section.Tables.size(), 1u);
  EXPECT_EQ(section.Tables[0].Title, "Physical block devices");
  EXPECT_EQ(section.Tables[0].Columns,
            (std::vector<std::string>{"Device", "Model", "Serial", "Capacity",
                                      "Media"}));
  EXPECT_TRUE(section.Tables[0].Rows.empty());
  // No drives is an empty list in raw-data.json, not an absent one.
  EXPECT_NE(writeJson(toValue(section), 0).find(R"("rows":[])"),
            std::string::npos);
}

TEST_F(StorageInventoryTest, DrivesAreInfoAndKeepLsblkOutput) {
  addBlock("sda", "976773168");
  addBlock("nvme0n1", "8");
  // The fake prints its own arguments, so the stdout checked below shows exactly how lsblk was
  // called. It also writes to stderr and exits with 3.
  tools_.add("lsblk", "echo \"$@\"; echo oops >&2; exit 3");
  TestRun t;
  DiagnosticResult r = testStorageInventory(t.runner);
  // The failing lsblk does not change the status: the drives come from sysfs, and lsblk adds raw
  // data.
  EXPECT_EQ(r.Status, kInfo);
  EXPECT_EQ(r.Category, "Storage");
  EXPECT_EQ(r.Domain, kHardwareFunctional);
  EXPECT_EQ(r.Name, "Storage inventory");
  EXPECT_EQ(r.Summary, "Detected 2 physical block device(s).");
  EXPECT_EQ(r.Details,
            (std::vector<std::string>{
                "Physical devices: 2",
                "Logical volume and mount details are preserved in raw data "
                "when lsblk is available."}));
  EXPECT_GT(r.DurationSeconds, 0);
  ASSERT_EQ(r.Raw["devices"].asList().size(), 2u);
  // The raw list follows name order, not the order in which the entries were added.
  EXPECT_EQ(r.Raw["devices"].asList()[0].find("Name")->asString(), "nvme0n1");
  const Value& lsblk = r.Raw["lsblk"];
  EXPECT_EQ(lsblk.find("stdout")->asString(),
            "--json --bytes --output NAME,KNAME,TYPE,SIZE,FSTYPE,FSVER,LABEL,"
            "UUID,MOUNTPOINTS,MODEL,SERIAL,TRAN,ROTA,STATE");
  EXPECT_EQ(lsblk.find("exit_code")->asInt(), 3);
  // The newline that echo adds is gone from the stored text.
  EXPECT_EQ(lsblk.find("stderr")->asString(), "oops");
  ASSERT_EQ(t.run.Inventory.size(), 1u);
  EXPECT_EQ(t.run.Inventory[0].Tables[0].Rows.size(), 2u);
}

// The drive the system started from is named in the inventory and left
// out of the drives the drive checks judge; another USB drive is not.
TEST_F(StorageInventoryTest, BootMediumIsNamedAndLeftOut) {
  addBlock("nvme0n1", "8");
  addBlock("sda", "8");
  addBlock("sdb", "8");
  // The boot medium may be given as a path or as a bare name; both must pick the same drive.
  for (const char* boot : {"/dev/sdb", "sdb"}) {
    // A new run for each spelling, so that Inventory[0] below belongs to this pass of the loop.
    TestRun t;
    t.runner.BootMedium = boot;
    std::vector<std::string> checked;
    for (const BlockDevice& d : checkedDrives(t.runner))
      checked.push_back(d.Name);
    EXPECT_EQ(checked, (std::vector<std::string>{"nvme0n1", "sda"})) << boot;
    DiagnosticResult r = testStorageInventory(t.runner);
    EXPECT_EQ(r.Summary, "Detected 3 physical block device(s).");
    EXPECT_EQ(r.Details.back(),
              "Boot medium, left out of the drive checks: /dev/sdb");
    const auto& rows = t.run.Inventory[0].Tables[0].Rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][4], "Solid state / non-rotational");
    // Column 4 is the media cell. For the boot medium the note takes the place of the media type,
    // while sda in the row before keeps its own.
    EXPECT_EQ(rows[2][4], "Boot medium (not checked)");
  }
  // Unnamed, a partition or another drive's name: every drive is checked.
  for (const char* boot : {"", "/dev/sdb1", "/dev/sdc", "/dev/"}) {
    TestRun t;
    t.runner.BootMedium = boot;
    EXPECT_EQ(checkedDrives(t.runner).size(), 3u) << boot;
    DiagnosticResult r = testStorageInventory(t.runner);
    // Two lines are the usual device count and lsblk note; a third would be the line about the
    // boot medium.
    EXPECT_EQ(r.Details.size(), 2u) << boot;
  }
}

}  // namespace
}  // namespace quav
