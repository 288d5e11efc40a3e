// Identity of the installed Linux, the kernel, the board and firmware, and
// whether the system runs virtualised: one inventory section and an
// informational result.
#pragma once

#include <map>
#include <string>

#include "model/model.h"
#include "probe/command.h"

namespace quav {

// What the inventory is built from, each source read once.
struct SystemFacts {
  std::map<std::string, std::string> OSRelease{};  // empty when missing
  CommandResult Uname{};                           // "uname -srmo"
  std::string BoardVendor{};
  std::string BoardName{};
  std::string ProductName{};
  std::string BIOSVendor{};
  std::string BIOSVersion{};
  std::string BIOSDate{};
  std::string Virtualization{};  // already "Not detected" when not found
  std::string Hostname{};
};

// Reads /etc/os-release, uname, the DMI identity files and
// systemd-detect-virt (only when on PATH) through the host root.
SystemFacts readSystemFacts(const std::string& computer_name,
                            const StopFlag* stop = nullptr);

// Returns the hypervisor that systemd-detect-virt printed; "Not detected"
// when it failed, printed nothing or printed "none".
std::string virtualizationName(const CommandResult& detect);

// Returns the twelve inventory items, keyed as shown in the report.
std::map<std::string, std::string> systemInventoryItems(
    const SystemFacts& facts);

// Returns the "INFO" result for `facts` and fills `section` with the
// "Linux operating system and system board" inventory. DurationSeconds is
// left at zero.
DiagnosticResult judgeSystemInventory(const SystemFacts& facts,
                                      InventorySection& section);

// The check: appends the section to RunData.Inventory; always "INFO".
DiagnosticResult testSystemInventory(Runner& runner);

}  // namespace quav
