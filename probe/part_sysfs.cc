// Tested by tests/probe/part_sysfs_test.cc.
#include "probe/part_sysfs.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

bool allOf(std::string_view text, int (*is)(int)) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is(static_cast<unsigned char>(c))) return false;
  return true;
}

bool isHex(std::string_view text, size_t length) {
  return text.size() == length && allOf(text, isxdigit);
}

// "0000:00:1f.2": domain, bus, device and function.
bool isPCIAddress(std::string_view text) {
  return text.size() == 12 && isHex(text.substr(0, 4), 4) && text[4] == ':' &&
         isHex(text.substr(5, 2), 2) && text[7] == ':' &&
         isHex(text.substr(8, 2), 2) && text[10] == '.' && text[11] >= '0' &&
         text[11] <= '7';
}

bool hasNumberAfter(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) && allOf(text.substr(prefix.size()), isdigit);
}

// "2:0:0:0": host, channel, target, LUN.
bool isSCSIAddress(std::string_view text) {
  std::vector<std::string> parts = split(text, ':');
  if (parts.size() != 4) return false;
  for (const auto& part : parts)
    if (!allOf(part, isdigit)) return false;
  return true;
}

// "3-1" or "1-2.4": a USB bus and the port path on it (interfaces, such as
// "3-1:1.0", carry a colon and are not ports).
bool isUSBPort(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos || !allOf(text.substr(0, dash), isdigit))
    return false;
  for (const auto& hop : split(text.substr(dash + 1), '.'))
    if (!allOf(hop, isdigit)) return false;
  return true;
}

}  // namespace

DevicePath devicePathOf(std::string_view resolved) {
  DevicePath out;
  bool after_platform = false;
  for (const std::string& element : split(resolved, '/')) {
    if (isPCIAddress(element))
      out.PCIAddress = element;
    else if (hasNumberAfter(element, "ata"))
      out.ATAPort = element;
    else if (isSCSIAddress(element))
      out.SCSIAddress = element;
    else if (isUSBPort(element))
      out.USBPort = element;
    else if (hasNumberAfter(element, "nvme"))
      out.NVMeController = element;
    else if (after_platform && out.Platform.empty())
      out.Platform = element;
    after_platform = element == "platform";
  }
  return out;
}

DevicePath linkedDevicePath(const std::string& link) {
  std::error_code error;
  std::filesystem::path target =
      std::filesystem::canonical(hostPath(link), error);
  if (error) return {};
  std::string text = target.string();
  // Only the part below the host root says where the device is.
  std::filesystem::path root = std::filesystem::canonical(hostRoot(), error);
  if (!error && root != "/" && text.starts_with(root.string()))
    text.erase(0, root.string().size());
  return devicePathOf(text);
}

std::string vpdSerial(std::string_view page) {
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return "";
  size_t length = static_cast<unsigned char>(page[2]) << 8 |
                  static_cast<unsigned char>(page[3]);
  std::string_view serial = page.substr(4, length);
  for (char c : serial)
    if (c < 0x20 || c > 0x7E) return "";
  return trimmed(serial);
}

std::string driveOfDeviceNumber(unsigned major, unsigned minor) {
  const std::string entry =
      "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // The link ends at the device: a partition sits in its drive's directory
  // and has a "partition" file.
  std::vector<std::string> elements = split(readLinkText(hostPath(entry)), '/');
  std::error_code ignored;
  if (!elements.empty() &&
      std::filesystem::exists(hostPath(entry + "/partition"), ignored))
    elements.pop_back();
  if (elements.empty()) return "";
  const std::string& drive = elements.back();
  if (drive.empty() || drive == "." || drive == "..") return "";
  return drive;
}

std::string driveOfDirectory(int dir_fd, const std::string& path) {
  struct stat info {};
  if ((dir_fd >= 0 ? fstat(dir_fd, &info) : stat(path.c_str(), &info)) != 0)
    return "";
  return driveOfDeviceNumber(major(info.st_dev), minor(info.st_dev));
}

namespace {

// The mount table's octal escapes ("\040" for a blank) decoded.
std::string unescapeMountField(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits[0] >= '0' && digits[0] <= '3' &&
          digits[1] >= '0' && digits[1] <= '7' && digits[2] >= '0' &&
          digits[2] <= '7') {
        out += static_cast<char>((digits[0] - '0') * 64 +
                                 (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string memoryBackingOf(dev_t device, const std::string& mountinfo,
                            int depth) {
  const std::string number =
      std::to_string(major(device)) + ":" + std::to_string(minor(device));
  // "36 25 0:32 / /run rw,nosuid - tmpfs tmpfs rw,size=10%": the device
  // number is the third field; the type, source and the filesystem's own
  // options follow the "-".
  for (const std::string& line : split(mountinfo, '\n')) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 7 || f[2] != number) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    const std::string& type = f[dash + 1];
    if (type == "tmpfs" || type == "ramfs" || type == "rootfs") return type;
    if (type != "overlay") break;  // on a drive, perhaps one in memory
    if (dash + 3 >= f.size() || depth > 2) return "";
    for (const std::string& option : split(f[dash + 3], ',')) {
      if (!startsWith(option, "upperdir=")) continue;
      struct stat upper {};
      if (stat(hostPath(unescapeMountField(option.substr(9))).c_str(),
               &upper) != 0)
        return "";
      return memoryBackingOf(upper.st_dev, mountinfo, depth + 1);
    }
    return "";
  }
  if (major(device) == 0) return "";
  const std::string drive = driveOfDeviceNumber(major(device), minor(device));
  if (startsWith(drive, "zram") ||
      (startsWith(drive, "ram") && drive.size() > 3 &&
       isdigit(static_cast<unsigned char>(drive[3]))))
    return drive;
  return "";
}

}  // namespace

std::string memoryBackingOfDirectory(int dir_fd, const std::string& path) {
  struct stat info {};
  if ((dir_fd >= 0 ? fstat(dir_fd, &info) : stat(path.c_str(), &info)) != 0)
    return "";
  std::string mountinfo;
  if (!readFile(hostPath("/proc/self/mountinfo"), mountinfo)) mountinfo.clear();
  return memoryBackingOf(info.st_dev, mountinfo, 0);
}

std::string scsiDiskSerial(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
    return "";
  std::ifstream in(hostPath("/sys/block/" + name + "/device/vpd_pg80"),
                   std::ios::binary);
  char page[260] = {};
  in.read(page, sizeof page);
  return vpdSerial(std::string_view(page, static_cast<size_t>(in.gcount())));
}

std::map<std::string, std::string> pciSlotNames() {
  std::map<std::string, std::string> slots;
  const std::string dir = hostPath("/sys/bus/pci/slots");
  for (const std::string& name : listDirectory(dir)) {
    std::string address = readTrimmed(dir + "/" + name + "/address");
    if (!address.empty()) slots[address] = name;
  }
  return slots;
}

std::vector<std::string> pciBusesBehind(const std::string& address) {
  if (!isPCIAddress(address)) return {};
  return listDirectory(
      hostPath("/sys/bus/pci/devices/" + address + "/pci_bus"));
}

std::string pciParentAddress(const std::string& address) {
  if (!isPCIAddress(address)) return "";
  std::error_code error;
  std::filesystem::path target = std::filesystem::canonical(
      hostPath("/sys/bus/pci/devices/" + address), error);
  if (error) return "";
  std::filesystem::path parent = target.parent_path().filename();
  return isPCIAddress(parent.string()) ? parent.string() : "";
}

std::string pciSlotOf(const std::string& address,
                      const std::map<std::string, std::string>& slots) {
  if (!isPCIAddress(address)) return "";
  // A slot's address leaves out the function: "0000:01:00".
  auto found = slots.find(address.substr(0, 10));
  if (found != slots.end()) return found->second;
  for (const std::string& bus : pciBusesBehind(address)) {
    found = slots.find(bus + ":00");
    if (found != slots.end()) return found->second;
  }
  return "";
}

std::vector<EdacModule> edacModules() {
  std::vector<EdacModule> modules;
  const std::string root = hostPath("/sys/devices/system/edac/mc");
  for (const std::string& mc : listDirectory(root)) {
    if (!hasNumberAfter(mc, "mc")) continue;
    const std::string dir = root + "/" + mc;
    size_t before = modules.size();
    for (const std::string& entry : listDirectory(dir)) {
      if (!hasNumberAfter(entry, "dimm") && !hasNumberAfter(entry, "rank"))
        continue;
      const std::string path = dir + "/" + entry + "/";
      modules.push_back({.Controller = mc,
                         .Entry = entry,
                         .Label = readTrimmed(path + "dimm_label"),
                         .Location = readTrimmed(path + "dimm_location"),
                         .SizeMB = parseUint(readTrimmed(path + "size"))});
    }
    if (modules.size() != before) continue;
    // Older drivers give only chip-select rows with a label per channel.
    for (const std::string& row : listDirectory(dir)) {
      if (!hasNumberAfter(row, "csrow")) continue;
      for (const std::string& file : listDirectory(dir + "/" + row)) {
        if (!file.starts_with("ch") || !file.ends_with("_dimm_label")) continue;
        std::string channel = file.substr(2, file.size() - 13);
        if (!allOf(channel, isdigit)) continue;
        modules.push_back(
            {.Controller = mc,
             .Entry = row + " ch" + channel,
             .Label = readTrimmed(dir + "/" + row + "/" + file),
             .Location = "csrow " + row.substr(5) + " channel " + channel});
      }
    }
  }
  return modules;
}

}  // namespace quav
