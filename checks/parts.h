// From verdict to part: the physical parts of the machine (drives, memory
// modules, PCIe and USB devices, batteries, sensors), what a technician can
// read on each and where it sits, and which findings point at which part.
// Reading the machine (parts_read.cc) stays apart from pointing the
// findings (parts_map.cc).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "checks/memory.h"
#include "checks/storage.h"
#include "model/model.h"
#include "probe/part_sysfs.h"

namespace quav {

inline constexpr char kDrivePart[] = "drive";
inline constexpr char kMemoryPart[] = "memory module";
inline constexpr char kPCIePart[] = "PCIe device";
inline constexpr char kUSBPart[] = "USB device";
inline constexpr char kBatteryPart[] = "battery";
inline constexpr char kSensorPart[] = "sensor";

// ---- Records

// A drive: model, serial and size; its bus place (SATA port and controller,
// NVMe controller and PCIe address with the slot, USB port).
PartRecord drivePart(const BlockDevice& device, const DevicePath& place,
                     const std::string& slot);

// One record per module, with the EDAC label and location of the module
// whose label names its locator; EDAC modules that match no firmware module
// get records of their own.
std::vector<PartRecord> memoryParts(const std::vector<MemoryModule>& modules,
                                    const std::vector<EdacModule>& edac);

// A PCIe function from its inventory row (Address, Vendor, Device, Class,
// Driver, ...), with its slot and the bridge above it.
PartRecord pciePart(const std::vector<std::string>& row,
                    const std::string& slot, const std::string& parent);

// A USB device from its inventory row (Path, Manufacturer, Product, VID:PID,
// ...).
PartRecord usbPart(const std::vector<std::string>& row);

// Every part of the machine, read through the host root; memory modules
// from the memory inventory's dmidecode output in `run`.
std::vector<PartRecord> readParts(const DiagnosticRun& run);

// ---- Pointing findings at parts

// The parts that `line` names, by name or kernel name, as whole words
// ("sda" also in "sda1", never in "sdaa"; "ata1" in "ata1.00:", not in
// "ata10"); USB and PCI names as whole names ("1-2" in "1-2:1.0", not in
// "1-2.4"). An AER "error received" line names only its source device.
// Indexes into `parts`.
std::vector<size_t> partsNamedBy(std::string_view line,
                                 const std::vector<PartRecord>& parts);

struct PartFindings {
  std::vector<PartRecord> Parts{};
  std::vector<UnmappedFinding> Unmapped{};
};
// Points each FAIL and WARNING about hardware in `results` at the parts it
// names: drive checks through their device names, kernel lines through the
// device names they carry. A part counts its findings and keeps the first
// few as examples; what names no part is counted in groups, one per result,
// status, kernel rule (the review's "rules" map of line to rule name, when
// it gives one) and reason.
PartFindings mapFindings(std::vector<PartRecord> parts,
                         const std::vector<DiagnosticResult>& results);

// Reads the parts and fills run.Parts and run.Unmapped from run.Results.
void identifyParts(DiagnosticRun& run);

}  // namespace quav
