/*
 * Builds a small sysfs tree in a temporary directory, runs the PCI and USB checks on it, and
 * compares both outputs: the returned result and the inventory section added to the run. The
 * fixture points the host root at that directory before a test body starts, so a test only has to
 * write its files before it calls a check. The device rows must be the same in the result's raw
 * data and in the inventory table.
 */
#include "checks/devices.h"

#include <gtest/gtest.h>

#include "probe/host.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;
using testing::writeFiles;
namespace fs = std::filesystem;

class DevicesTest : public ::testing::Test {
 protected:
  // A PCI function laid out as sysfs does: the bus entry links to the device
  // directory, whose driver link points into the bus's driver directory.
  void addPCI(const std::string& address, const std::string& driver_target,
              bool express) {
    fs::path device = root_ / "sys/devices/pci0000:00" / address;
    // The values end in a newline as in sysfs; the expected rows hold them without it.
    writeFiles(device, {{"vendor", "0x8086\n"},
                        {"device", "0xa348\n"},
                        {"class", "0x040300\n"}});
    if (express)
      writeFiles(device, {{"current_link_speed", "8.0 GT/s PCIe\n"},
                          {"current_link_width", "4\n"}});
    // A symlink can be made without its target, so a caller can pass a driver directory that
    // doesn't exist and get a dangling link.
    if (!driver_target.empty())
      fs::create_symlink(driver_target, device / "driver");
    fs::create_directories(root_ / "sys/bus/pci/devices");
    // The target is resolved from the link's own directory: three steps up from
    // sys/bus/pci/devices is sys, then down into devices/pci0000:00. A second call with the same
    // address would throw, because the link exists already.
    fs::create_directory_symlink("../../../devices/pci0000:00/" + address,
                                 root_ / "sys/bus/pci/devices" / address);
  }

  // The order of these members matters: host_ is built from root_'s path, and it is destroyed
  // before root_ is.
  TempDir root_;
  ScopedHostRoot host_{root_.str()};
  TestRun t_;
};

TEST_F(DevicesTest, PCIListsEveryFunctionAndCountsDriverless) {
  // Only this driver directory exists. The link of 0000:00:02.0 therefore dangles, and that device
  // counts as driverless together with 0000:00:00.0, which has no link: 2 of 3.
  fs::create_directories(root_ / "sys/bus/pci/drivers/snd_hda_intel");
  addPCI("0000:00:1f.3", "../../../bus/pci/drivers/snd_hda_intel", true);
  addPCI("0000:00:00.0", "", false);  // host bridge: no driver, no link files
  addPCI("0000:00:02.0", "../../../bus/pci/drivers/unloaded", true);

  DiagnosticResult result = testPCIeStatus(t_.runner);
  EXPECT_EQ(result.Status, kPass);
  EXPECT_EQ(result.Category, "Devices");
  EXPECT_EQ(result.Name, "PCI Express device status");
  EXPECT_EQ(result.Summary,
            "Enumerated 3 PCI/PCIe device(s) from Linux sysfs.");
  EXPECT_EQ(result.Details.at(0),
            "Devices with no bound kernel driver: 2 (informational; not every "
            "PCI function requires a driver)");
  // Rows come out sorted by address, although 1f.3 was added first. Files that don't exist give
  // empty cells.
  std::vector<DeviceRow> rows = {
      {"0000:00:00.0", "0x8086", "0xa348", "0x040300", "", "", ""},
      {"0000:00:02.0", "0x8086", "0xa348", "0x040300", "", "8.0 GT/s PCIe",
       "4"},
      {"0000:00:1f.3", "0x8086", "0xa348", "0x040300", "snd_hda_intel",
       "8.0 GT/s PCIe", "4"}};
  EXPECT_EQ(result.Raw.at("devices"), Value(rows));
  EXPECT_EQ(result.Raw.at("driverless"), Value(2));
  ASSERT_EQ(t_.run.Inventory.size(), 1u);
  const InventorySection& section = t_.run.Inventory[0];
  EXPECT_EQ(section.Title, "PCI Express");
  ASSERT_EQ(section.Tables.size(), 1u);
  EXPECT_EQ(section.Tables[0].Title, "PCI devices");
  EXPECT_EQ(section.Tables[0].Columns.at(5), "Link speed");
  EXPECT_EQ(section.Tables[0].Rows, rows);
}

// A bus directory that can't be opened is incomplete, while one that opens but holds nothing
// passes with a count of 0.
TEST_F(DevicesTest, BusDirectoryMissingOrEmpty) {
  DiagnosticResult pci = testPCIeStatus(t_.runner);
  DiagnosticResult usb = testUSBStatus(t_.runner);
  EXPECT_EQ(pci.Status, kIncomplete);
  EXPECT_EQ(pci.Summary, "PCI devices could not be enumerated from sysfs.");
  EXPECT_EQ(pci.Reason, "open " + hostPath("/sys/bus/pci/devices") +
                            ": no such file or directory");
  EXPECT_EQ(usb.Status, kIncomplete);
  EXPECT_EQ(usb.Summary, "USB devices could not be enumerated from sysfs.");
  EXPECT_TRUE(pci.Raw.empty() && pci.Details.empty() && usb.Raw.empty());
  EXPECT_TRUE(t_.run.Inventory.empty());

  fs::create_directories(root_ / "sys/bus/pci/devices");
  pci = testPCIeStatus(t_.runner);
  EXPECT_EQ(pci.Status, kPass);
  EXPECT_EQ(pci.Summary, "Enumerated 0 PCI/PCIe device(s) from Linux sysfs.");
  // One section in total: the two failed calls before added none, and the empty bus still gets a
  // section with an empty table.
  ASSERT_EQ(t_.run.Inventory.size(), 1u);
  EXPECT_TRUE(t_.run.Inventory[0].Tables.at(0).Rows.empty());
}

TEST_F(DevicesTest, USBKeepsDevicesAndWarnsOnUnauthorised) {
  fs::path usb = root_ / "sys/bus/usb/devices";
  writeFiles(usb / "usb1", {{"idVendor", "1d6b\n"},
                            {"idProduct", "0002\n"},
                            {"manufacturer", "Linux 6.1.0 xhci-hcd\n"},
                            {"product", "xHCI Host Controller\n"},
                            {"version", " 2.00\n"},
                            {"speed", "480\n"},
                            {"authorized", "1\n"}});
  writeFiles(usb / "1-2", {{"idVendor", "046d\n"},
                           {"idProduct", "c52b\n"},
                           {"speed", "12\n"},
                           {"authorized", "0\n"}});
  // An interface entry, and a device without speed and authorized files.
  writeFiles(usb / "1-2:1.0", {{"bInterfaceClass", "03\n"}});
  // The four directories give three rows, since the interface entry has no idVendor and idProduct.
  // A missing speed leaves only the unit, and a missing authorized file reads "unknown" without
  // being counted, so the warning is for 1-2 alone.
  writeFiles(usb / "1-3", {{"idVendor", "0781\n"}, {"idProduct", "5581\n"}});

  DiagnosticResult result = testUSBStatus(t_.runner);
  EXPECT_EQ(result.Status, kWarning);
  EXPECT_EQ(result.Name, "USB device status");
  EXPECT_EQ(result.Summary,
            "1 connected USB device(s) are not authorized by the kernel.");
  EXPECT_EQ(result.Reason,
            "The sysfs authorized flag was zero for one or more connected "
            "devices.");
  EXPECT_EQ(result.Details.at(0), "Unauthorized devices: 1");
  std::vector<DeviceRow> rows = {
      {"1-2", "", "", "046d:c52b", "", "12 Mb/s", "0"},
      {"1-3", "", "", "0781:5581", "", " Mb/s", "unknown"},
      {"usb1", "Linux 6.1.0 xhci-hcd", "xHCI Host Controller", "1d6b:0002",
       "2.00", "480 Mb/s", "1"}};
  EXPECT_EQ(result.Raw.at("devices"), Value(rows));
  ASSERT_EQ(t_.run.Inventory.size(), 1u);
  EXPECT_EQ(t_.run.Inventory[0].Title, "USB");
  EXPECT_EQ(t_.run.Inventory[0].Tables.at(0).Title, "USB physical devices");
  EXPECT_EQ(t_.run.Inventory[0].Tables.at(0).Rows, rows);

  // Only the flag is rewritten; the other files of 1-2 stay. The next call must read sysfs again,
  // and its passing result must carry no reason.
  writeFiles(usb / "1-2", {{"authorized", "1\n"}});
  result = testUSBStatus(t_.runner);
  EXPECT_EQ(result.Status, kPass);
  EXPECT_EQ(result.Summary, "Enumerated 3 connected USB physical device(s).");
  EXPECT_TRUE(result.Reason.empty());
  EXPECT_EQ(result.Details.at(0), "Unauthorized devices: 0");
}

}  // namespace
}  // namespace quav
