// System inventory. Tested by tests/checks/os_inventory_test.cc.
#include "checks/os_inventory.h"

#include <chrono>

#include "checks/live_system.h"
#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kDMIRoot[] = "/sys/class/dmi/id/";
constexpr char kNotDetected[] = "Not detected";

// The processor architecture this program is built for, in the names the
// reports use.
constexpr const char* buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string readDMI(const char* name) {
  return readTrimmed(hostPath(std::string(kDMIRoot) + name));
}

std::string valueOf(const std::map<std::string, std::string>& pairs,
                    const std::string& key) {
  auto found = pairs.find(key);
  return found == pairs.end() ? std::string() : found->second;
}

// The two texts joined by a blank, trimmed: "Dell Inc. 0X3D66".
std::string pair(const std::string& first, const std::string& second) {
  return trimmed(first + " " + second);
}

ValueMap toValueMap(const std::map<std::string, std::string>& pairs) {
  ValueMap map;
  for (const auto& [key, value] : pairs) map[key] = value;
  return map;
}
}  // namespace

SystemFacts readSystemFacts(const std::string& computer_name,
                            const StopFlag* stop) {
  SystemFacts facts;
  facts.OSRelease = readKeyValueFile(hostPath("/etc/os-release"), '=');
  // uname belongs to every Linux; a missing one still leaves its record.
  facts.Uname = runCommand(10s, "uname", {"-srmo"}, stop);
  facts.BoardVendor = readDMI("board_vendor");
  facts.BoardName = readDMI("board_name");
  facts.ProductName = readDMI("product_name");
  facts.BIOSVendor = readDMI("bios_vendor");
  facts.BIOSVersion = readDMI("bios_version");
  facts.BIOSDate = readDMI("bios_date");
  facts.Virtualization = lookPath("systemd-detect-virt").empty()
                             ? kNotDetected
                             : virtualizationName(runCommand(
                                   10s, "systemd-detect-virt", {}, stop));
  facts.Hostname = computer_name;
  return facts;
}

std::string virtualizationName(const CommandResult& detect) {
  std::string name = trimmed(detect.Stdout);
  if (detect.ExitCode != 0 || name.empty() || name == "none")
    return kNotDetected;
  return name;
}

std::map<std::string, std::string> systemInventoryItems(
    const SystemFacts& facts) {
  const auto& os = facts.OSRelease;
  return {
      {"Architecture", buildArchitecture()},
      {"Distribution", firstString({valueOf(os, "PRETTY_NAME"),
                                    valueOf(os, "NAME"), "Unknown Linux"})},
      {"Distribution ID", valueOf(os, "ID")},
      {"Distribution version",
       firstString({valueOf(os, "VERSION_ID"), valueOf(os, "VERSION")})},
      {"Kernel", firstString({facts.Uname.Stdout, "linux"})},
      {"Hostname", facts.Hostname},
      {"System manufacturer", facts.BoardVendor},
      {"System product", firstString({facts.ProductName, facts.BoardName})},
      {"System board", pair(facts.BoardVendor, facts.BoardName)},
      {"Firmware", pair(facts.BIOSVendor, facts.BIOSVersion)},
      {"Firmware date", facts.BIOSDate},
      {"Virtualization", facts.Virtualization},
  };
}

DiagnosticResult judgeSystemInventory(const SystemFacts& facts,
                                      InventorySection& section) {
  std::map<std::string, std::string> items = systemInventoryItems(facts);
  section = {.Title = "Linux operating system and system board",
             .Items = items};
  DiagnosticResult result = {
      .Category = "Inventory",
      .Domain = kLinuxIntegrity,
      .Name = "Linux operating system and hardware inventory",
      .Status = kInfo,
      .Summary =
          "Collected Linux, kernel, architecture, firmware, and "
          "system-board information for " +
          items["Distribution"] + "."};
  result.Details = {
      "Kernel: " + items["Kernel"],
      "System: " + pair(items["System manufacturer"], items["System product"]),
      "Firmware: " + pair(items["Firmware"], items["Firmware date"])};
  result.Raw = {{"os_release", toValueMap(facts.OSRelease)},
                {"uname", toValue(facts.Uname)},
                {"inventory", toValueMap(items)}};
  return result;
}

DiagnosticResult testSystemInventory(Runner& runner) {
  Clock::time_point start = Clock::now();
  SystemFacts facts = readSystemFacts(runner.RunData.ComputerName, runner.Stop);
  InventorySection section;
  DiagnosticResult result = judgeSystemInventory(facts, section);
  if (runsFromBootMedium(runner)) {
    // The board and firmware are this machine's; the Linux facts are the
    // live system's, which the technician must not take for the customer's.
    const std::string note = "the live system on the boot medium " +
                             bootMediumPath(runner) +
                             "; Distribution, Kernel and Hostname are its own, "
                             "not those of the Linux installed on this machine";
    section.Items["Started from"] = note;
    result.Details.push_back("Started from " + note + ".");
  }
  runner.RunData.Inventory.push_back(std::move(section));
  result.DurationSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace quav
