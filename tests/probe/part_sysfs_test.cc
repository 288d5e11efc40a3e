/*
 * Checks how places in sysfs are turned into names for hardware parts: the device behind a path,
 * the slot of a PCI address, the drive behind a device number and the memory modules known to
 * EDAC. The first tests work on plain text and bytes. The others share a fixture class that copies
 * a recorded sysfs tree into a temporary host root, where each test adds the entries it needs.
 * Since every test gets its own copy, the additions do not meet each other.
 */
#include "probe/part_sysfs.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "probe/host.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::writeFiles;
namespace fs = std::filesystem;

TEST(DevicePathOf, TakesEachPlaceFromTheResolvedPath) {
  // The deepest match wins: of 0000:00:1c.0 and 0000:01:00.0 the second is the device, the first
  // the bridge above it. The USB port is 3-1.4, without the ":1.0" of its interface. A virtual
  // device yields no place at all.
  struct Case {
    const char* path;
    DevicePath want;
  } cases[] = {
      {"/sys/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0",
       {.PCIAddress = "0000:00:1f.2",
        .ATAPort = "ata3",
        .SCSIAddress = "2:0:0:0"}},
      {"/sys/devices/pci0000:00/0000:00:1c.0/0000:01:00.0/nvme/nvme0",
       {.PCIAddress = "0000:01:00.0", .NVMeController = "nvme0"}},
      {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.4/3-1.4:1.0/host6/"
       "target6:0:0/6:0:0:0",
       {.PCIAddress = "0000:00:14.0",
        .SCSIAddress = "6:0:0:0",
        .USBPort = "3-1.4"}},
      {"/sys/devices/platform/coretemp.0/hwmon/hwmon1",
       {.Platform = "coretemp.0"}},
      {"/sys/devices/virtual/block/loop0", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    DevicePath got = devicePathOf(c.path);
    EXPECT_EQ(got.PCIAddress, c.want.PCIAddress) << c.path;
    EXPECT_EQ(got.ATAPort, c.want.ATAPort) << c.path;
    EXPECT_EQ(got.SCSIAddress, c.want.SCSIAddress) << c.path;
    EXPECT_EQ(got.USBPort, c.want.USBPort) << c.path;
    EXPECT_EQ(got.NVMeController, c.want.NVMeController) << c.path;
    EXPECT_EQ(got.Platform, c.want.Platform) << c.path;
  }
}

TEST(VpdSerial, SerialOfPage80Only) {
  using namespace std::string_literals;
  // Byte 1 is the page code and bytes 2 and 3 the big-endian length of the text. 0x0c is 12, so
  // "QUAVSA01" and four spaces are taken, "trailing" is not, and the padding is trimmed. A length
  // beyond the end, such as 256 for "short", is cut to what is there. The s suffix keeps the zero
  // bytes, and the literals are split because "\x01d" would be read as one escape.
  struct Case {
    std::string page, want;
  } cases[] = {
      {"\x00\x80\x00\x14    WD-WCC4E1234567"s, "WD-WCC4E1234567"},
      {"\x00\x80\x00\x0cQUAVSA01    trailing"s, "QUAVSA01"},
      {"\x00\x83\x00\x04"s + "abcd", ""},          // another page
      {"\x00\x80\x00\x04"s + "ab\x01" + "d", ""},  // not text
      {"\x00\x80"s, ""},
      {"\x00\x80\x01\x00short"s, "short"},  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(vpdSerial(c.page), c.want) << c.want;
}

// Gives each test a private, writable copy of the recorded tree and makes it the host root. Links
// are copied as links, because the code under test finds devices by following them.
class PartSysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(testing::fixturePath("parts/node_exporter"), root_.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  TempDir root_;
  // Has to stay below root_: members are built in order, and this one uses the path of the
  // directory.
  ScopedHostRoot host_{root_.str()};
};

TEST_F(PartSysfsTest, NVMeDriveLeadsToItsControllerAndSlot) {
  fs::create_directories(root_.path() / "sys/block");
  fs::create_directory_symlink(
      "../devices/pci0000:00/0000:00:02.1/0000:01:00.0/nvme/nvme0/nvme0n1",
      root_.path() / "sys/block/nvme0n1");
  writeFiles(root_.path() / "sys/bus/pci/slots/4",
             {{"address", "0000:01:00\n"}});

  // The path goes through the link made above, so the place comes from the resolved path, not from
  // the words in this one.
  DevicePath place = linkedDevicePath("/sys/block/nvme0n1/device");
  EXPECT_EQ(place.PCIAddress, "0000:01:00.0");
  EXPECT_EQ(place.NVMeController, "nvme0");
  std::map<std::string, std::string> slots = pciSlotNames();
  // The slot's address file names no function, so 0000:01:00 has to match the device 0000:01:00.0.
  EXPECT_EQ(pciSlotOf("0000:01:00.0", slots), "4");
  // The port above it serves the same slot through the bus behind it.
  EXPECT_EQ(pciBusesBehind("0000:00:02.1"),
            std::vector<std::string>{"0000:01"});
  EXPECT_EQ(pciSlotOf("0000:00:02.1", slots), "4");
  EXPECT_EQ(pciParentAddress("0000:01:00.0"), "0000:00:02.1");
  // This port sits directly on the root bus, so no PCI device is above it.
  EXPECT_EQ(pciParentAddress("0000:00:02.1"), "");
}

TEST_F(PartSysfsTest, DeviceNumberLeadsToItsWholeDrive) {
  // For 8:19 the entry leads to sdb3, whose partition file marks it as part of a drive, so the
  // answer is the directory above, sdb. 8:16 leads to sdb, which has no such file and is the
  // answer itself.
  struct Case {
    const char* number;
    const char* device;  // under sys/devices; nullptr: no entry
    bool partition;
    const char* want;
  };
  const Case cases[] = {
      {"8:19",
       "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/"
       "6:0:0:0/block/sdb/sdb3",
       true, "sdb"},
      {"8:16",
       "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/"
       "6:0:0:0/block/sdb",
       false, "sdb"},
      // NVMe namespaces sit under their controller, with no "block" above.
      {"259:1", "pci0000:00/0000:00:03.0/nvme/nvme0/nvme0n1/nvme0n1p1", true,
       "nvme0n1"},
      {"254:0", "virtual/block/dm-0", false, "dm-0"},
      {"0:27", nullptr, false, ""},  // tmpfs, btrfs: anonymous numbers
  };
  fs::create_directories(root_.path() / "sys/dev/block");
  for (const Case& c : cases) {
    if (c.device) {
      const fs::path device = root_.path() / "sys/devices" / c.device;
      fs::create_directories(device);
      if (c.partition) writeFiles(device, {{"partition", "3\n"}});
      // The two steps up lead from sys/dev/block back to sys, so the link stays inside the
      // temporary root.
      fs::create_directory_symlink(std::string("../../devices/") + c.device,
                                   root_.path() / "sys/dev/block" / c.number);
    }
    unsigned major = 0, minor = 0;
    ASSERT_EQ(sscanf(c.number, "%u:%u", &major, &minor), 2);
    EXPECT_EQ(driveOfDeviceNumber(major, minor), c.want) << c.number;
  }
}

TEST_F(PartSysfsTest, NamesFromOutsideNeverLeaveTheBusDirectory) {
  // The second name begins with an address that is in the slot map, so matching by prefix alone
  // would wrongly give slot 4.
  for (const char* bad : {"../../../etc", "0000:01:00.0/../..", ""}) {
    EXPECT_EQ(pciParentAddress(bad), "") << bad;
    EXPECT_TRUE(pciBusesBehind(bad).empty()) << bad;
    EXPECT_EQ(pciSlotOf(bad, {{"0000:01:00", "4"}}), "") << bad;
  }
  EXPECT_EQ(linkedDevicePath("/sys/block/none/device").PCIAddress, "");
}

TEST_F(PartSysfsTest, OlderEdacDriversGiveOneModulePerChannelLabel) {
  std::vector<EdacModule> modules = edacModules();
  // The last module is csrow 2 channel 1, which fits three rows of two channels, listed row by
  // row.
  ASSERT_EQ(modules.size(), 6u);
  EXPECT_EQ(modules[0].Controller, "mc0");
  EXPECT_EQ(modules[0].Entry, "csrow0 ch0");
  EXPECT_EQ(modules[0].Label, "mc0csrow0channel0");
  EXPECT_EQ(modules[5].Location, "csrow 2 channel 1");
}

TEST_F(PartSysfsTest, NewerEdacDriversGiveDimmEntriesWithTheirPlace) {
  // Adds a second controller described by a dimm directory, next to the recorded one described by
  // csrows; both kinds have to appear in one list.
  writeFiles(root_.path() / "sys/devices/system/edac/mc/mc1/dimm0",
             {{"dimm_label", "CPU_SrcID#0_Ha#0_Chan#0_DIMM#0\n"},
              {"dimm_location", "channel 0 slot 0\n"},
              {"size", "16384\n"}});
  std::vector<EdacModule> modules = edacModules();
  // The six recorded modules come first and the new one last, hence index 6. Its label and
  // location lose the newline of their files, and its size is taken over unscaled.
  ASSERT_EQ(modules.size(), 7u);
  EXPECT_EQ(modules[6].Entry, "dimm0");
  EXPECT_EQ(modules[6].Label, "CPU_SrcID#0_Ha#0_Chan#0_DIMM#0");
  EXPECT_EQ(modules[6].Location, "channel 0 slot 0");
  EXPECT_EQ(modules[6].SizeMB, 16384u);
}

}  // namespace
}  // namespace quav
