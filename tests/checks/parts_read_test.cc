/*
 * Checks the records that describe a machine's parts, built from a captured sysfs tree, from one
 * hand-written drive description and from a captured dmidecode listing joined with EDAC entries.
 * The fixture copies the capture into a temporary directory, because tests add files to it, and
 * directs host lookups there before a test body calls readParts or drivePart. Records are then
 * picked by name or by position, and their identity, location and kernel names are compared with
 * expected text.
 */
#include <gtest/gtest.h>

#include "checks/parts.h"
#include "probe/host.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {
using testing::fixture;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::writeFiles;
namespace fs = std::filesystem;

// Returns a pointer into the caller's vector, so it is good only while that vector lives
// unchanged. The first match wins, and a missing name gives null, which is why each caller asserts
// before it dereferences.
const PartRecord* findPart(const std::vector<PartRecord>& parts,
                           const std::string& name) {
  for (const PartRecord& part : parts)
    if (part.Name == name) return &part;
  return nullptr;
}

bool has(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos;
}

// A captured NVMe drive behind a PCIe port, with the block entry and a slot
// added as the kernel lays them out.
class PartsReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links are copied as links, so the relative ones keep pointing inside the copied tree.
    fs::copy(testing::fixturePath("parts/node_exporter"), root_.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(root_ / "sys/block");
    // The target is relative to sys/block, so ../devices resolves to sys/devices under the
    // temporary root; an absolute target would lead to the real host.
    fs::create_directory_symlink(
        "../devices/pci0000:00/0000:00:02.1/0000:01:00.0/nvme/nvme0/nvme0n1",
        root_ / "sys/block/nvme0n1");
    // The slot address stops before the function number, yet the test expects 0000:01:00.0 to be
    // placed in slot 4.
    writeFiles(root_ / "sys/bus/pci/slots/4", {{"address", "0000:01:00\n"}});
  }
  // Must stay declared before host_, whose initializer reads its path; destruction runs in
  // reverse, so the redirection ends before the directory goes.
  TempDir root_;
  ScopedHostRoot host_{root_.str()};
};

TEST_F(PartsReadTest, DriveNamesItsModelSerialControllerAndSlot) {
  std::vector<PartRecord> parts = readParts({});
  const PartRecord* drive = findPart(parts, "nvme0n1");
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->Kind, kDrivePart);
  EXPECT_EQ(drive->Identity, "CT2000P3SSD8, serial 2328E6EDD8A7, 1.8 TiB");
  EXPECT_EQ(drive->Location,
            "/dev/nvme0n1 on NVMe controller nvme0 at PCIe address "
            "0000:01:00.0, slot 4");
  EXPECT_EQ(drive->KernelNames, std::vector<std::string>{"nvme0"});

  const PartRecord* port = findPart(parts, "0000:00:02.1");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->Kind, kPCIePart);
  EXPECT_TRUE(has(port->Identity, "PCIe port/bridge, vendor 0x1022"));
  EXPECT_EQ(port->Location, "PCIe address 0000:00:02.1, the port of slot 4");
  const PartRecord* controller = findPart(parts, "0000:01:00.0");
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->Location,
            "PCIe address 0000:01:00.0, in slot 4, behind 0000:00:02.1");

  // No dmidecode listing: EDAC's labels stand as modules of their own.
  const PartRecord* module = findPart(parts, "mc0csrow1channel0");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->Kind, kMemoryPart);
  EXPECT_TRUE(has(module->Location, "memory controller mc0 csrow1 ch0"));
  EXPECT_EQ(module->KernelNames,
            (std::vector<std::string>{"mc0csrow1channel0", "mc0/csrow1/ch0"}));
}

TEST_F(PartsReadTest, SATADriveNamesItsPortAndController) {
  writeFiles(root_ / "sys/class/ata_port/ata3", {{"port_no", "3\n"}});
  PartRecord drive =
      drivePart({.Name = "sda",
                 .Path = "/dev/sda",
                 .Size = 500107862016,
                 .Model = "Samsung SSD 860 EVO 500GB",
                 .Serial = "S3Z9NB0K123456A"},
                devicePathOf("/sys/devices/pci0000:00/0000:00:17.0/ata3/host2/"
                             "target2:0:0/2:0:0:0"),
                "");
  // 500107862016 bytes divided by 2^30 is 465.76, shown with one decimal as 465.8 GiB.
  EXPECT_EQ(drive.Identity,
            "Samsung SSD 860 EVO 500GB, serial S3Z9NB0K123456A, 465.8 GiB");
  EXPECT_EQ(drive.Location,
            "/dev/sda on SATA port ata3 (port 3 of controller 0000:00:17.0)");
  EXPECT_EQ(drive.KernelNames, (std::vector<std::string>{"ata3", "2:0:0:0"}));
  EXPECT_EQ(drive.Facts.at("serial"), "S3Z9NB0K123456A");
}

TEST(MemoryParts, EdacLabelJoinsTheModuleItNamesAndNoOther) {
  std::vector<MemoryModule> modules = parseMemoryModules(fixture(
      "memory/dmidecode-type17_desktop_msi-ms7c02_ddr4_2-of-4-empty.txt"));
  ASSERT_EQ(modules.size(), 2u);
  std::vector<PartRecord> parts = memoryParts(
      modules,
      {// As the firmware's error table names it: bank, then locator.
       {.Controller = "mc0",
        .Entry = "dimm1",
        .Label = "P0 CHANNEL B DIMM 1",
        .Location = "channel 1 slot 0"},
       // Both modules are "DIMM 1": the label alone cannot tell which.
       {.Controller = "mc0", .Entry = "dimm0", .Label = "DIMM 1"}});
  // Two modules plus the EDAC entry that could not be joined make three; the joined entry adds no
  // record of its own.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].Name, "P0 CHANNEL A DIMM 1");
  EXPECT_EQ(parts[0].Facts.count("edac_label"), 0u);
  EXPECT_EQ(parts[1].Name, "P0 CHANNEL B DIMM 1");
  EXPECT_TRUE(has(parts[1].Identity, "8 GB DDR4"));
  EXPECT_EQ(parts[1].Location,
            "slot DIMM 1, bank P0 CHANNEL B; the kernel's memory controller "
            "mc0 calls it \"P0 CHANNEL B DIMM 1\" (channel 1 slot 0)");
  EXPECT_EQ(parts[2].Name, "DIMM 1");
  EXPECT_EQ(parts[2].Location,
            "memory controller mc0 dimm0; the kernel's memory controller mc0 "
            "calls it \"DIMM 1\"");
}

}  // namespace
}  // namespace quav
