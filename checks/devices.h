// PCI/PCIe and USB devices listed from sysfs, each with an inventory table
// and a short verdict.
#pragma once

#include <string>
#include <vector>

#include "model/model.h"
#include "probe/errors.h"

namespace quav {

// One table row: seven texts in the table's column order.
using DeviceRow = std::vector<std::string>;

// Rows for every entry of the PCI device directory `dir` ("Address",
// "Vendor", "Device", "Class", "Driver", "Link speed", "Link width"), sorted
// by address; unreadable attributes give empty cells. An error only when
// `dir` cannot be listed.
Result<std::vector<DeviceRow>> readPCIDevices(const std::string& dir);

// Rows for the USB devices of `dir` (entries with both idVendor and
// idProduct; interface entries have neither): "Path", "Manufacturer",
// "Product", "VID:PID", "USB version", "Negotiated speed", "Authorized",
// sorted by path. An error only when `dir` cannot be listed.
Result<std::vector<DeviceRow>> readUSBDevices(const std::string& dir);

// Appends the "PCI Express" section and reports the PCI functions found
// under /sys/bus/pci/devices: PASS once they can be listed.
DiagnosticResult testPCIeStatus(Runner& runner);

// Appends the "USB" section and reports the connected USB devices under
// /sys/bus/usb/devices: WARNING when the kernel left any unauthorised.
DiagnosticResult testUSBStatus(Runner& runner);

}  // namespace quav
