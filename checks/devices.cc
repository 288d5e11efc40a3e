// PCI/PCIe and USB device status. Tested by tests/checks/devices_test.cc.
#include "checks/devices.h"

#include <algorithm>
#include <chrono>

#include "probe/devices_sysfs.h"
#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {
using Clock = std::chrono::steady_clock;
// Reads device attributes from sysfs and turns each bus listing into an inventory table and a
// verdict. PCI and USB follow the same path: a reader builds sorted rows, a judge derives the
// status from them, and the test function then moves the rows into the run's inventory. Cells are
// found by position, so a reader's cell order, the index its judge uses and the column titles must
// stay in step. A listing that fails gives an incomplete result and adds no inventory section.
constexpr char kPCIRoot[] = "/sys/bus/pci/devices";
constexpr char kUSBRoot[] = "/sys/bus/usb/devices";

// Fills only the fields both checks share. Reason, Details, Raw and DurationSeconds are left for
// the judges and test functions to set.
DiagnosticResult devicesResult(const char* name, CheckStatus status,
                               std::string summary) {
  return {.Category = "Devices",
          .Domain = kHardwareFunctional,
          .Name = name,
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// The clock is steady, so a change of the system time during a check cannot distort the duration.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Compares the first cells as text, not as numbers: a USB path "1-10" sorts before "1-2". Every
// row needs at least one cell, which holds because both readers push seven.
void sortByFirstCell(std::vector<DeviceRow>& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const DeviceRow& a, const DeviceRow& b) { return a[0] < b[0]; });
}

InventorySection deviceSection(std::string title, std::string table_title,
                               std::vector<std::string> columns,
                               std::vector<DeviceRow> rows) {
  return {.Title = std::move(title),
          .Tables = {{.Title = std::move(table_title),
                      .Columns = std::move(columns),
                      .Rows = std::move(rows)}}};
}

DiagnosticResult judgePCIDevices(const Result<std::vector<DeviceRow>>& rows) {
  const char* name = "PCI Express device status";
  if (rows.error) {
    DiagnosticResult result = devicesResult(
        name, kIncomplete, "PCI devices could not be enumerated from sysfs.");
    result.Reason = rows.error.message;
    return result;
  }
  // Cell 4 is the driver name, empty when the reader resolved no driver link. The count is
  // reported but never changes the status.
  int64_t driverless =
      std::count_if(rows.value.begin(), rows.value.end(),
                    [](const DeviceRow& row) { return row[4].empty(); });
  DiagnosticResult result = devicesResult(
      name, kPass,
      strprintf("Enumerated %zu PCI/PCIe device(s) from Linux sysfs.",
                rows.value.size()));
  result.Details = {
      strprintf("Devices with no bound kernel driver: %lld (informational; "
                "not every PCI function requires a driver)",
                static_cast<long long>(driverless)),
      "Kernel PCIe/AER errors are evaluated separately in the hardware-event "
      "review."};
  // The rows are const here and the caller still needs them for the inventory table, so the raw
  // evidence is built without moving from them.
  result.Raw = {{"devices", Value(rows.value)}, {"driverless", driverless}};
  return result;
}

DiagnosticResult judgeUSBDevices(const Result<std::vector<DeviceRow>>& rows) {
  const char* name = "USB device status";
  if (rows.error) {
    DiagnosticResult result = devicesResult(
        name, kIncomplete, "USB devices could not be enumerated from sysfs.");
    result.Reason = rows.error.message;
    return result;
  }
  // Only the kernel's own "0" counts; a missing flag reads "unknown".
  int64_t unauthorized =
      std::count_if(rows.value.begin(), rows.value.end(),
                    [](const DeviceRow& row) { return row[6] == "0"; });
  // An empty listing also passes, with a count of 0, because only a cell 6 equal to "0" leads to
  // the warning. A flag that reads "unknown" does not count against the device.
  DiagnosticResult result =
      unauthorized == 0
          ? devicesResult(
                name, kPass,
                strprintf("Enumerated %zu connected USB physical device(s).",
                          rows.value.size()))
          : devicesResult(name, kWarning,
                          strprintf("%lld connected USB device(s) are not "
                                    "authorized by the kernel.",
                                    static_cast<long long>(unauthorized)));
  if (unauthorized > 0)
    result.Reason =
        "The sysfs authorized flag was zero for one or more connected devices.";
  result.Details = {strprintf("Unauthorized devices: %lld",
                              static_cast<long long>(unauthorized)),
                    "USB protocol and kernel errors are evaluated separately "
                    "in the hardware-event review."};
  result.Raw = {{"devices", Value(rows.value)}};
  return result;
}
}  // namespace

Result<std::vector<DeviceRow>> readPCIDevices(const std::string& dir) {
  Result<std::vector<std::string>> names = listEntries(dir);
  // A failed listing is passed on as an error, which keeps it distinct from a successful listing
  // that has no entries and gives an empty vector.
  if (names.error) return {.error = names.error};
  std::vector<DeviceRow> rows;
  for (const std::string& name : names.value) {
    std::string entry = dir + "/" + name + "/";
    // The order matters: judgePCIDevices reads the driver at index 4, and testPCIeStatus names the
    // columns in this same sequence.
    rows.push_back({name, readTrimmed(entry + "vendor"),
                    readTrimmed(entry + "device"), readTrimmed(entry + "class"),
                    resolvedLinkName(entry + "driver"),
                    readTrimmed(entry + "current_link_speed"),
                    readTrimmed(entry + "current_link_width")});
  }
  sortByFirstCell(rows);
  return {.value = std::move(rows)};
}

Result<std::vector<DeviceRow>> readUSBDevices(const std::string& dir) {
  Result<std::vector<std::string>> names = listEntries(dir);
  if (names.error) return {.error = names.error};
  std::vector<DeviceRow> rows;
  for (const std::string& name : names.value) {
    std::string entry = dir + "/" + name + "/";
    std::string vendor = readTrimmed(entry + "idVendor");
    std::string product = readTrimmed(entry + "idProduct");
    // Here product is the numeric ID, not the product text read further down. Both IDs are needed
    // to form the "VID:PID" cell; for example, "1d6b" and "0002" give "1d6b:0002".
    if (vendor.empty() || product.empty()) continue;
    // The suffix goes on even without a speed file, as the table shows.
    rows.push_back(
        {name, readTrimmed(entry + "manufacturer"),
         readTrimmed(entry + "product"), vendor + ":" + product,
         readTrimmed(entry + "version"), readTrimmed(entry + "speed") + " Mb/s",
         firstString({readTrimmed(entry + "authorized"), "unknown"})});
  }
  sortByFirstCell(rows);
  return {.value = std::move(rows)};
}

DiagnosticResult testPCIeStatus(Runner& runner) {
  Clock::time_point start = Clock::now();
  Result<std::vector<DeviceRow>> rows = readPCIDevices(hostPath(kPCIRoot));
  // Judging has to come before the move into the inventory below, since the count and the raw rows
  // would otherwise be taken from a moved-from vector.
  DiagnosticResult result = judgePCIDevices(rows);
  if (!rows.error)
    runner.RunData.Inventory.push_back(
        deviceSection("PCI Express", "PCI devices",
                      {"Address", "Vendor", "Device", "Class", "Driver",
                       "Link speed", "Link width"},
                      std::move(rows.value)));
  // Set last, so that the time covers reading, judging and adding the section. It is also set when
  // the listing failed.
  result.DurationSeconds = secondsSince(start);
  return result;
}

DiagnosticResult testUSBStatus(Runner& runner) {
  Clock::time_point start = Clock::now();
  Result<std::vector<DeviceRow>> rows = readUSBDevices(hostPath(kUSBRoot));
  // As in the PCI check, the verdict is taken while the rows are still intact; the section built
  // next takes them over.
  DiagnosticResult result = judgeUSBDevices(rows);
  if (!rows.error)
    runner.RunData.Inventory.push_back(
        deviceSection("USB", "USB physical devices",
                      {"Path", "Manufacturer", "Product", "VID:PID",
                       "USB version", "Negotiated speed", "Authorized"},
                      std::move(rows.value)));
  result.DurationSeconds = secondsSince(start);
  return result;
}

}  // namespace quav
