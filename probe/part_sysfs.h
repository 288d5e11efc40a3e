// Where devices sit, as sysfs tells it: the bus path behind a block device,
// PCI slot names, the bridge above a PCI function, EDAC's memory-module
// labels and the device behind a hwmon entry. Every path goes through
// hostPath; nothing here fails loudly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quav {

// The places on the way from the machine's root to one device, read from
// the elements of its resolved sysfs path.
struct DevicePath {
  std::string PCIAddress{};      // last PCI function on the way: "0000:00:1f.2"
  std::string ATAPort{};         // "ata3"
  std::string SCSIAddress{};     // "2:0:0:0"
  std::string USBPort{};         // "3-1", "1-2.4"
  std::string NVMeController{};  // "nvme0"
  std::string Platform{};        // "coretemp.0" for a platform device
};

// Splits a resolved sysfs path ("/sys/devices/pci0000:00/0000:00:1f.2/ata3/
// host2/target2:0:0/2:0:0:0") into its places; empty fields where the path
// has none.
DevicePath devicePathOf(std::string_view resolved);

// The places behind the link `link` (under the host root), such as
// "/sys/block/sda/device"; all empty when it does not resolve.
DevicePath linkedDevicePath(const std::string& link);

// The whole drive that block device `major`:`minor` belongs to, from its
// /sys/dev/block link: "sdb" for a partition of sdb (.../block/sdb/sdb3) or
// for sdb itself; "" when the number names no block device (an anonymous
// device number, as btrfs and tmpfs give).
std::string driveOfDeviceNumber(unsigned major, unsigned minor);

// The drive holding the directory `dir_fd` (when not -1) or `path`, by
// driveOfDeviceNumber; "" when it is not on a drive or cannot be told.
std::string driveOfDirectory(int dir_fd, const std::string& path);

// What keeps the directory `dir_fd` (when not -1) or `path` in memory
// rather than on storage: its filesystem's type when that lives in memory
// ("tmpfs", "ramfs", "rootfs"), the RAM-backed drive under it ("zram0",
// "ram0"), or, for an overlay, what keeps its upper layer in memory. ""
// when it is on storage or cannot be told. Read from
// /proc/self/mountinfo under the host root.
std::string memoryBackingOfDirectory(int dir_fd, const std::string& path);

// The unit serial number in a SCSI VPD page 0x80 as sysfs gives it
// (vpd_pg80: four header bytes, then the serial), blanks around it removed;
// "" for any other page or a serial that is not printable text.
std::string vpdSerial(std::string_view page);

// The serial number of the SCSI or SATA disk `name` ("sda") from its
// vpd_pg80; "" when the kernel has none.
std::string scsiDiskSerial(const std::string& name);

// Slot names by the PCI address they hold, from /sys/bus/pci/slots/*/address:
// "0000:01:00" -> "1". Empty when the machine lists no slots.
std::map<std::string, std::string> pciSlotNames();

// The buses behind the PCI bridge `address` (its pci_bus entries):
// {"0000:01"}; empty for a function that is no bridge.
std::vector<std::string> pciBusesBehind(const std::string& address);

// The PCI function directly above `address` (its bridge), "" at the root.
std::string pciParentAddress(const std::string& address);

// The slot a PCI function sits in: the slot holding its own address, or for
// a bridge the slot on the bus behind it. "" when none.
std::string pciSlotOf(const std::string& address,
                      const std::map<std::string, std::string>& slots);

// One memory module as a memory controller's EDAC driver names it.
struct EdacModule {
  std::string Controller{};  // "mc0"
  std::string Entry{};       // "dimm0", or "csrow0 ch1" for older drivers
  std::string Label{};       // dimm_label / chN_dimm_label, as set
  std::string Location{};    // dimm_location: "csrow 0 channel 1"
  uint64_t SizeMB = 0;
};

// Every module under /sys/devices/system/edac/mc: dimm* entries, or the
// csrow*/ch*_dimm_label pairs of drivers without them. Empty without EDAC.
std::vector<EdacModule> edacModules();

}  // namespace quav
