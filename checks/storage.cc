// The physical drive list and the storage inventory. Tested by
// tests/checks/storage_test.cc.
#include "checks/storage.h"

#include <algorithm>
#include <chrono>

#include "checks/storage_internal.h"
#include "probe/host.h"
#include "probe/text.h"

namespace quav {
namespace {

constexpr char kSysBlock[] = "/sys/block";
constexpr std::chrono::seconds kLsblkLimit{30};
// Shared by noteBootMedium and judgeStorageInventory so that both write the same line.
const std::string kBootMediumLine =
    "Boot medium, left out of the drive checks: ";

DiagnosticResult inventoryResult(CheckStatus status, std::string summary) {
  return {.Category = "Storage",
          .Domain = kHardwareFunctional,
          .Name = "Storage inventory",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

}  // namespace

Value toValue(const BlockDevice& d) {
  return ValueRecord{{{"Name", d.Name},
                      {"Path", d.Path},
                      {"Size", d.Size},
                      {"Model", d.Model},
                      {"Serial", d.Serial},
                      {"Vendor", d.Vendor},
                      {"Rotational", d.Rotational}}};
}

bool isVirtualBlockName(std::string_view name) {
  // Names are matched by their start: "md" covers md0 and md127, and "zram" needs its own entry
  // because zram0 does not start with "ram". Names such as sda, nvme0n1 and mmcblk0 match none and
  // count as physical.
  for (std::string_view prefix :
       {"loop", "ram", "zram", "dm-", "md", "sr", "fd"})
    if (startsWith(name, prefix)) return true;
  return false;
}

std::vector<BlockDevice> physicalBlockDevices() {
  std::vector<BlockDevice> devices;
  const std::string root = hostPath(kSysBlock);
  for (const std::string& name : listDirectory(root)) {
    if (isVirtualBlockName(name)) continue;
    const std::string dir = root + "/" + name;
    uint64_t sectors = parseUint(readTrimmed(dir + "/size"));
    // A size of 0 means there is no medium to check, as with a card reader that has no card in it.
    if (sectors == 0) continue;
    // Shifting by 9 multiplies by 512: 1953525168 sectors give 1000204886016 bytes.
    devices.push_back(
        {.Name = name,
         .Path = "/dev/" + name,
         // The count is in 512-byte units whatever the
         // device's logical block size.
         .Size = sectors << 9,
         .Model = readTrimmed(dir + "/device/model"),
         .Serial = readTrimmed(dir + "/device/serial"),
         .Vendor = readTrimmed(dir + "/device/vendor"),
         .Rotational = readTrimmed(dir + "/queue/rotational") == "1"});
  }
  // Sorting makes the order independent of the directory listing. It compares text, not numbers,
  // so sdaa comes before sdb and nvme10n1 before nvme2n1.
  std::sort(devices.begin(), devices.end(),
            [](const BlockDevice& a, const BlockDevice& b) {
              return a.Name < b.Name;
            });
  return devices;
}

// Accepts "/dev/sda" as well as "sda", but it must name the whole drive: "/dev/sda1" matches
// nothing. An empty boot medium also matches nothing, so no drive is left out.
bool isBootMedium(const BlockDevice& device, std::string_view boot_medium) {
  return !boot_medium.empty() &&
         (boot_medium == device.Path || boot_medium == device.Name);
}

// Reads the drives anew on each call and drops the boot medium, so the list can be shorter than
// the one in the storage inventory.
std::vector<BlockDevice> checkedDrives(const Runner& runner) {
  std::vector<BlockDevice> devices = physicalBlockDevices();
  std::erase_if(devices, [&](const BlockDevice& d) {
    return isBootMedium(d, runner.BootMedium);
  });
  return devices;
}

// Appends to the result, so it belongs after the caller has assigned Details. It adds nothing when
// no drive is the boot medium.
void noteBootMedium(const Runner& runner, DiagnosticResult& result) {
  for (const BlockDevice& d : physicalBlockDevices())
    if (isBootMedium(d, runner.BootMedium))
      result.Details.push_back(kBootMediumLine + d.Path);
}

InventorySection storageSection(const std::vector<BlockDevice>& devices,
                                std::string_view boot_medium) {
  InventoryTable table{
      .Title = "Physical block devices",
      .Columns = {"Device", "Model", "Serial", "Capacity", "Media"},
      .RowsAlwaysList = true};  // no drives: [] rather than null
  // The boot medium stays in the table, and its mark takes the place of the media type. Trimming
  // removes the blank left over when the vendor or model is empty.
  for (const BlockDevice& d : devices)
    table.Rows.push_back({d.Path, trimmed(d.Vendor + " " + d.Model), d.Serial,
                          humanBytes(d.Size),
                          isBootMedium(d, boot_medium)
                              ? "Boot medium (not checked)"
                          : d.Rotational ? "Rotational"
                                         : "Solid state / non-rotational"});
  return {.Title = "Physical storage", .Tables = {std::move(table)}};
}

DiagnosticResult judgeStorageInventory(const std::vector<BlockDevice>& devices,
                                       const CommandResult& lsblk,
                                       std::string_view boot_medium) {
  // The count includes the boot medium. It alone decides the status; lsblk output is stored but
  // not judged.
  const int count = static_cast<int>(devices.size());
  DiagnosticResult result =
      count > 0
          ? inventoryResult(
                kInfo,
                strprintf("Detected %d physical block device(s).", count))
          : inventoryResult(
                kIncomplete,
                "No physical block devices could be enumerated from Linux "
                "sysfs.");
  // Assigned before the loop below, which appends the boot medium's line to it.
  result.Details = {strprintf("Physical devices: %d", count),
                    "Logical volume and mount details are preserved in raw "
                    "data when lsblk is available."};
  for (const BlockDevice& d : devices)
    if (isBootMedium(d, boot_medium))
      result.Details.push_back(kBootMediumLine + d.Path);
  Value list;  // null when there are no drives
  // The first push_back turns the null value into a list.
  for (const BlockDevice& d : devices) list.push_back(toValue(d));
  result.Raw = {{"devices", std::move(list)}, {"lsblk", toValue(lsblk)}};
  return result;
}

DiagnosticResult testStorageInventory(Runner& runner) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<BlockDevice> devices = physicalBlockDevices();
  // Stays empty when lsblk is not installed, and the check goes on from sysfs alone.
  CommandResult lsblk;
  if (!lookPath("lsblk").empty())
    lsblk = runCommand(kLsblkLimit, "lsblk",
                       {"--json", "--bytes", "--output",
                        "NAME,KNAME,TYPE,SIZE,FSTYPE,FSVER,LABEL,UUID,"
                        "MOUNTPOINTS,MODEL,SERIAL,TRAN,ROTA,STATE"},
                       runner.Stop);
  // Uses the same device list as the verdict, so the table and the count cannot differ if a drive
  // is plugged in meanwhile.
  runner.RunData.Inventory.push_back(
      storageSection(devices, runner.BootMedium));
  DiagnosticResult result =
      judgeStorageInventory(devices, lsblk, runner.BootMedium);
  result.DurationSeconds = secondsSince(start);
  return result;
}

}  // namespace quav
