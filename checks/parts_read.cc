// The machine's parts as records a technician can act on. Tested by
// tests/checks/parts_read_test.cc.
#include <utility>

#include "checks/devices.h"
#include "checks/parts.h"
#include "checks/power.h"
#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

// The texts that are not blank, joined with `separator`.
std::string joined(const std::vector<std::string>& texts,
                   const char* separator = ", ") {
  // Blank texts are skipped before the separator is added, so callers can list optional pieces
  // without testing them first: {"", "8 GB", " DDR4 "} gives "8 GB, DDR4". When all are blank the
  // result is "", which an outer joined call drops in turn; the nested calls below rely on that.
  std::string out;
  for (const std::string& text : texts) {
    if (trimmed(text).empty()) continue;
    if (!out.empty()) out += separator;
    out += trimmed(text);
  }
  return out;
}

// A blank value leaves the key unset, so callers pass every field they have without checking it.
// Setting a key again replaces the earlier value.
void setFact(PartRecord& part, const char* key, const std::string& value) {
  if (!trimmed(value).empty()) part.Facts[key] = trimmed(value);
}

// Empty names are dropped here, so callers may pass places the device does not have.
void addKernelName(PartRecord& part, const std::string& name) {
  if (!name.empty()) part.KernelNames.push_back(name);
}

// Returns "" for a blank serial so that joined leaves the piece out rather than showing the bare
// word "serial".
std::string serialText(const std::string& serial) {
  return trimmed(serial).empty() ? "" : "serial " + trimmed(serial);
}

// "SATA port ata3 (port 2 of controller 0000:00:17.0)".
std::string ataPlace(const DevicePath& place, const std::string& port_number) {
  std::string where = "SATA port " + place.ATAPort;
  // Without a port number the detail shrinks to "controller 0000:00:17.0". Without a PCI address
  // it is not shown at all, since "port 2 of controller" would then name nothing.
  std::string detail =
      joined({port_number.empty() ? "" : "port " + port_number + " of",
              "controller " + place.PCIAddress},
             " ");
  if (!place.PCIAddress.empty()) where += " (" + detail + ")";
  return where;
}

std::string drivePlace(const BlockDevice& device, const DevicePath& place,
                       const std::string& slot) {
  // The branches run from the most specific place to the least. A drive on NVMe, USB or SATA can
  // have a PCI address as well, so the plain PCI branch has to come after them or it would hide
  // the port a technician needs.
  std::string on_slot = slot.empty() ? "" : ", slot " + slot;
  if (!place.NVMeController.empty())
    return device.Path + " on NVMe controller " + place.NVMeController +
           (place.PCIAddress.empty() ? ""
                                     : " at PCIe address " + place.PCIAddress) +
           on_slot;
  // The slot is left out for USB and SATA drives: it would be the slot of their controller, not of
  // the drive.
  if (!place.USBPort.empty())
    return device.Path + " on USB port " + place.USBPort;
  if (!place.ATAPort.empty()) {
    // The port number is read from sysfs at this point and may be empty, in which case ataPlace
    // leaves it out.
    std::string port_number = readTrimmed(
        hostPath("/sys/class/ata_port/" + place.ATAPort + "/port_no"));
    return device.Path + " on " + ataPlace(place, port_number);
  }
  if (!place.PCIAddress.empty())
    return device.Path + " on the controller at PCIe address " +
           place.PCIAddress + on_slot;
  return device.Path + " (the kernel gives no bus place)";
}

// Matches the start of the class code, so the last two digits, the programming interface, do not
// matter: "0x060400" and "0x060401" both count as PCI-to-PCI bridges.
bool isBridgeClass(const std::string& pci_class) {
  return pci_class.starts_with("0x0604");
}

// The memory inventory's dmidecode output, "" when it did not run.
std::string dmidecodeText(const DiagnosticRun& run) {
  // A result of that name without dmidecode output does not end the search; the first one that has
  // a stdout entry supplies the text.
  for (const DiagnosticResult& result : run.Results) {
    if (result.Name != "Memory inventory") continue;
    auto found = result.Raw.find("dmidecode");
    if (found == result.Raw.end()) continue;
    if (const Value* out = found->second.find("stdout")) return out->asString();
  }
  return "";
}

// The firmware module an EDAC label names: the label is its locator, with
// or without the bank in front (as the firmware's error table gives it),
// or else the one module whose locator ends the label after a blank or an
// underscore ("CPU1_DIMM_A1"). -1 when no single module fits.
int moduleNamedBy(const std::string& label,
                  const std::vector<MemoryModule>& modules) {
  auto only = [](const std::vector<int>& found) {
    return found.size() == 1 ? found.front() : -1;
  };
  // Both kinds of match are collected over all modules before choosing, because one match is not
  // enough: it must also be the single one of its kind.
  std::vector<int> exact, ending;
  for (size_t i = 0; i < modules.size(); ++i) {
    const MemoryModule& m = modules[i];
    // An empty locator has to be skipped, as every label ends with the empty string and would
    // match it.
    if (m.Locator.empty() || label.size() < m.Locator.size()) continue;
    if (label == m.Locator || label == m.Bank + " " + m.Locator)
      exact.push_back(static_cast<int>(i));
    else if (label.size() > m.Locator.size() && label.ends_with(m.Locator)) {
      // The character before the locator must be a blank or underscore, so that "A1" does not
      // match inside "BA1". For "CPU1_DIMM_A1" and locator "DIMM_A1" the index is 12 - 7 - 1 = 4,
      // the underscore after "CPU1".
      char before = label[label.size() - m.Locator.size() - 1];
      if (before == ' ' || before == '_') ending.push_back(static_cast<int>(i));
    }
  }
  // Exact matches win over endings. Two exact matches give -1 without a look at the endings, so a
  // doubtful label is never tied to an arbitrary module.
  return exact.empty() ? only(ending) : only(exact);
}

// "mc0/csrow1/ch0" for an EDAC place given as "csrow 1 channel 0".
std::string edacRowName(const EdacModule& edac) {
  // Other layouts, such as a place given by slot, return "", which addKernelName then drops.
  std::vector<std::string> words = split(edac.Location, ' ');
  if (words.size() < 4 || words[0] != "csrow" || words[2] != "channel")
    return "";
  return edac.Controller + "/csrow" + words[1] + "/ch" + words[3];
}

// Adds to a part that already has its Location, since the text is appended after a semicolon. When
// several EDAC entries name one module, the locations and kernel names pile up, while the edac_
// facts keep the last entry's values.
void addEdac(PartRecord& part, const EdacModule& edac) {
  setFact(part, "edac_controller", edac.Controller);
  setFact(part, "edac_label", edac.Label);
  setFact(part, "edac_location", edac.Location);
  addKernelName(part, edac.Label);
  addKernelName(part, edacRowName(edac));
  part.Location += "; the kernel's memory controller " + edac.Controller +
                   " calls it \"" + edac.Label + "\"" +
                   (edac.Location.empty() ? "" : " (" + edac.Location + ")");
}

PartRecord memoryPart(const MemoryModule& m) {
  // The name has the same "bank locator" form that moduleNamedBy compares labels with.
  PartRecord part{.Kind = kMemoryPart,
                  .Name = joined({m.Bank, m.Locator}, " ")};
  // The inner join uses blanks and the outer one commas, giving text such as "16 GB DDR4 Maker
  // Part, serial 123".
  part.Identity =
      joined({joined({m.Size, m.Type, m.Manufacturer, m.PartNumber}, " "),
              serialText(m.Serial)});
  part.Location = joined({m.Locator.empty() ? "" : "slot " + m.Locator,
                          m.Bank.empty() ? "" : "bank " + m.Bank});
  setFact(part, "locator", m.Locator);
  setFact(part, "bank", m.Bank);
  setFact(part, "size", m.Size);
  setFact(part, "manufacturer", m.Manufacturer);
  setFact(part, "part_number", m.PartNumber);
  setFact(part, "serial", m.Serial);
  return part;
}

// Describes an EDAC entry that could not be tied to one firmware module. Location must be filled
// before addEdac runs, because that call appends to it; an entry without a label takes its
// controller and entry as its name.
PartRecord edacOnlyPart(const EdacModule& edac) {
  PartRecord part{
      .Kind = kMemoryPart,
      .Name = firstString({edac.Label, edac.Controller + " " + edac.Entry}),
      .Identity = edac.SizeMB == 0
                      ? "size not reported"
                      : strprintf("%llu MB",
                                  static_cast<unsigned long long>(edac.SizeMB)),
      .Location = "memory controller " + edac.Controller + " " + edac.Entry};
  addEdac(part, edac);
  return part;
}

std::vector<PartRecord> driveParts(
    const std::map<std::string, std::string>& slots) {
  std::vector<PartRecord> parts;
  // The loop variable is a copy because a missing serial is filled in before the part is built.
  for (BlockDevice device : physicalBlockDevices()) {
    // SCSI and SATA disks give their serial only in the VPD page.
    if (device.Serial.empty()) device.Serial = scsiDiskSerial(device.Name);
    // The device link gives the buses the drive hangs on; its PCI address then serves as the key
    // for finding the slot.
    DevicePath place =
        linkedDevicePath("/sys/block/" + device.Name + "/device");
    parts.push_back(
        drivePart(device, place, pciSlotOf(place.PCIAddress, slots)));
  }
  return parts;
}

void addPCIeParts(const std::map<std::string, std::string>& slots,
                  std::vector<PartRecord>& parts) {
  // Reads row[0] directly, so each row needs at least its address cell; pciePart itself accepts
  // shorter rows.
  auto rows = readPCIDevices(hostPath("/sys/bus/pci/devices"));
  for (const DeviceRow& row : rows.value)
    parts.push_back(
        pciePart(row, pciSlotOf(row[0], slots), pciParentAddress(row[0])));
}

void addUSBParts(std::vector<PartRecord>& parts) {
  auto rows = readUSBDevices(hostPath("/sys/bus/usb/devices"));
  for (const DeviceRow& row : rows.value)
    // Root hubs ("usb1") sit on the board; only plugged devices have ports.
    if (!row[0].starts_with("usb")) parts.push_back(usbPart(row));
}

void addBatteries(std::vector<PartRecord>& parts) {
  const std::string root = hostPath("/sys/class/power_supply");
  for (const PowerSupply& supply : readPowerSupplies(root)) {
    // Mains adapters and other supplies share this directory, so the type decides; case is
    // ignored.
    if (toLower(supply.Type) != "battery") continue;
    const std::string dir = root + "/" + supply.Name + "/";
    PartRecord part{.Kind = kBatteryPart, .Name = supply.Name};
    setFact(part, "manufacturer", readTrimmed(dir + "manufacturer"));
    setFact(part, "model", readTrimmed(dir + "model_name"));
    setFact(part, "serial", readTrimmed(dir + "serial_number"));
    // The identity is built from the facts stored just above, so the setFact calls must come
    // first.
    part.Identity =
        joined({joined({part.Facts["manufacturer"], part.Facts["model"]}, " "),
                serialText(part.Facts["serial"])});
    part.Location = "battery " + supply.Name;
    parts.push_back(std::move(part));
  }
}

// A sensor belongs to the device its hwmon entry hangs under.
void addSensors(std::vector<PartRecord>& parts) {
  // Kept without the host prefix because linkedDevicePath is given the plain path, while the
  // directory listing and the name file go through hostPath.
  const std::string root = "/sys/class/hwmon";
  for (const std::string& entry : listDirectory(hostPath(root))) {
    if (!entry.starts_with("hwmon")) continue;
    DevicePath place = linkedDevicePath(root + "/" + entry + "/device");
    PartRecord part{
        .Kind = kSensorPart,
        .Name = readTrimmed(hostPath(root + "/" + entry + "/name"))};
    part.Identity = "temperature sensor \"" + part.Name + "\" (" + entry + ")";
    // The places are combined, not chosen between: an NVMe sensor can read "on NVMe controller
    // nvme0, PCIe device 0000:01:00.0". With no place known, owner is empty and the text below
    // says so.
    std::string owner = joined(
        {place.NVMeController.empty()
             ? ""
             : "NVMe controller " + place.NVMeController,
         place.PCIAddress.empty() ? "" : "PCIe device " + place.PCIAddress,
         place.Platform.empty() ? "" : "board device " + place.Platform});
    part.Location =
        owner.empty() ? "the kernel gives no device for it" : "on " + owner;
    setFact(part, "hwmon", entry);
    setFact(part, "pci_address", place.PCIAddress);
    parts.push_back(std::move(part));
  }
}

}  // namespace

PartRecord drivePart(const BlockDevice& device, const DevicePath& place,
                     const std::string& slot) {
  PartRecord part{.Kind = kDrivePart, .Name = device.Name};
  // A size of 0 is left out instead of being shown as zero bytes.
  part.Identity = joined({joined({device.Vendor, device.Model}, " "),
                          serialText(device.Serial),
                          device.Size ? humanBytes(device.Size) : ""});
  part.Location = drivePlace(device, place, slot);
  setFact(part, "model", device.Model);
  setFact(part, "vendor", device.Vendor);
  setFact(part, "serial", device.Serial);
  setFact(part, "size", device.Size ? humanBytes(device.Size) : "");
  setFact(part, "device", device.Path);
  setFact(part, "pci_address", place.PCIAddress);
  setFact(part, "slot", slot);
  setFact(part, "ata_port", place.ATAPort);
  setFact(part, "scsi_address", place.SCSIAddress);
  setFact(part, "usb_port", place.USBPort);
  setFact(part, "nvme_controller", place.NVMeController);
  // The NVMe controller, ATA port and SCSI address are the names the kernel uses for the drive's
  // connection; those the drive lacks are empty and are not added.
  addKernelName(part, place.NVMeController);
  addKernelName(part, place.ATAPort);
  addKernelName(part, place.SCSIAddress);
  return part;
}

std::vector<PartRecord> memoryParts(const std::vector<MemoryModule>& modules,
                                    const std::vector<EdacModule>& edac) {
  std::vector<PartRecord> parts;
  // One part is made per module in the same order, so an index into modules is also the index of
  // its part.
  for (const MemoryModule& module : modules)
    parts.push_back(memoryPart(module));
  std::vector<PartRecord> unmatched;
  for (const EdacModule& entry : edac) {
    // Without dmidecode output modules is empty, every lookup gives -1, and the list is built from
    // EDAC entries alone.
    int module = moduleNamedBy(entry.Label, modules);
    if (module < 0)
      unmatched.push_back(edacOnlyPart(entry));
    else
      addEdac(parts[module], entry);
  }
  // Unmatched entries go after the firmware's modules; holding them back keeps parts in step with
  // modules during the loop.
  parts.insert(parts.end(), unmatched.begin(), unmatched.end());
  return parts;
}

PartRecord pciePart(const std::vector<std::string>& row,
                    const std::string& slot, const std::string& parent) {
  // A missing cell reads as "", so a short row gives a part with fewer facts instead of an access
  // past the end.
  auto cell = [&](size_t i) { return i < row.size() ? row[i] : ""; };
  PartRecord part{.Kind = kPCIePart, .Name = cell(0)};
  part.Identity = joined(
      {(isBridgeClass(cell(3)) ? "PCIe port/bridge, vendor " : "PCI vendor ") +
           cell(1) + " device " + cell(2),
       cell(3).empty() ? "" : "class " + cell(3),
       cell(4).empty() ? "no driver" : "driver " + cell(4)});
  // A bridge with a slot is the port that leads to the slot, not the card in it, so the wording
  // differs to keep a technician from pulling the wrong thing.
  std::string slot_text;
  if (!slot.empty())
    slot_text = isBridgeClass(cell(3)) ? ", the port of slot " + slot
                                       : ", in slot " + slot;
  part.Location = "PCIe address " + cell(0) + slot_text +
                  (parent.empty() ? "" : ", behind " + parent);
  setFact(part, "address", cell(0));
  setFact(part, "vendor", cell(1));
  setFact(part, "device", cell(2));
  setFact(part, "class", cell(3));
  setFact(part, "driver", cell(4));
  setFact(part, "slot", slot);
  setFact(part, "parent", parent);
  return part;
}

PartRecord usbPart(const std::vector<std::string>& row) {
  auto cell = [&](size_t i) { return i < row.size() ? row[i] : ""; };
  PartRecord part{.Kind = kUSBPart, .Name = cell(0)};
  // The columns are port, manufacturer, product and ID; devices that give no names are still told
  // apart by the ID.
  part.Identity = joined({joined({cell(1), cell(2)}, " "), "ID " + cell(3)});
  part.Location = "USB port " + cell(0);
  setFact(part, "manufacturer", cell(1));
  setFact(part, "product", cell(2));
  setFact(part, "id", cell(3));
  return part;
}

// Slot names are read once and shared by the drive and PCIe steps. The memory step takes
// dmidecode's text from results already stored in the run, so the memory inventory must have
// finished before this is called; otherwise memory comes from EDAC only.
std::vector<PartRecord> readParts(const DiagnosticRun& run) {
  std::map<std::string, std::string> slots = pciSlotNames();
  std::vector<PartRecord> parts = driveParts(slots);
  for (PartRecord& part :
       memoryParts(parseMemoryModules(dmidecodeText(run)), edacModules()))
    parts.push_back(std::move(part));
  addPCIeParts(slots, parts);
  addUSBParts(parts);
  addBatteries(parts);
  addSensors(parts);
  return parts;
}

}  // namespace quav
