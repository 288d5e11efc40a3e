// The memory inventory: kernel figures and firmware memory-device records.
// Tested by tests/checks/memory_inventory_test.cc.
#include <chrono>
#include <map>

#include "checks/memory.h"
#include "probe/command.h"
#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the memory inventory from two sources: the kernel's figures, which are required, and the
// dmidecode listing, which is optional. The listing is cut into chunks at each device heading,
// each chunk becomes a key-value record, and records that describe an installed module become
// table rows. The test function stops early when total memory is unknown; otherwise it reports the
// figures and adds the inventory section, with or without modules.
constexpr std::chrono::seconds kDmidecodeLimit{30};

DiagnosticResult memoryInventoryResult(CheckStatus status,
                                       std::string summary) {
  return {.Category = "Memory",
          .Domain = kHardwareFunctional,
          .Name = "Memory inventory",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// Looks the key up without inserting it, so a missing field reads as an empty string and the
// record stays unchanged.
std::string fieldOf(const std::map<std::string, std::string>& record,
                    const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? std::string() : it->second;
}

// The "Key: value" lines of one record, split at the first ":" only.
std::map<std::string, std::string> recordFields(std::string_view chunk) {
  std::map<std::string, std::string> record;
  for (const std::string& raw : split(chunk, '\n')) {
    std::string_view line = trimSpace(raw);
    size_t colon = line.find(':');
    // Lines without a colon, such as headings and blank lines, carry no field.
    if (colon == std::string_view::npos) continue;
    // Later colons stay in the value: "Part Number: A:B" is stored as "A:B". If a key repeats
    // within a record, the last value wins.
    record[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
  }
  return record;
}

// The text split at every "Memory Device", the text before the first one
// included.
std::vector<std::string_view> deviceChunks(std::string_view text) {
  // The chunks are views into the caller's text and must not outlive it.
  constexpr std::string_view kMarker = "Memory Device";
  std::vector<std::string_view> chunks;
  while (true) {
    size_t at = text.find(kMarker);
    // Pushed before the exit test, so the text after the last marker is kept: two markers give
    // three chunks. When no marker is left, the position is npos and substr returns the whole
    // remainder.
    chunks.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + kMarker.size());
  }
  return chunks;
}

}  // namespace

std::vector<MemoryModule> parseMemoryModules(std::string_view text) {
  std::vector<MemoryModule> modules;
  for (std::string_view chunk : deviceChunks(text)) {
    std::map<std::string, std::string> record = recordFields(chunk);
    std::string size = fieldOf(record, "Size");
    // Also drops the text before the first heading when it has no "Size" field. Lower case is used
    // only for the comparison; the stored size keeps its spelling.
    if (size.empty() || toLower(size).find("no module") != std::string::npos)
      continue;
    modules.push_back(
        {.Locator = fieldOf(record, "Locator"),
         .Bank = fieldOf(record, "Bank Locator"),
         .Size = size,
         .Type = fieldOf(record, "Type"),
         .Speed = fieldOf(record, "Speed"),
         .ConfiguredSpeed = fieldOf(record, "Configured Memory Speed"),
         .Manufacturer = fieldOf(record, "Manufacturer"),
         .PartNumber = fieldOf(record, "Part Number"),
         .Serial = fieldOf(record, "Serial Number")});
  }
  return modules;
}

std::vector<std::vector<std::string>> parseDMIType17(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  // The cell order must match the eight columns in memorySection. With an empty Locator and a Bank
  // of "BANK 0", the first cell is "BANK 0".
  for (const MemoryModule& m : parseMemoryModules(text))
    rows.push_back({firstString({m.Locator, m.Bank}), m.Size, m.Type, m.Speed,
                    m.ConfiguredSpeed, m.Manufacturer, m.PartNumber, m.Serial});
  return rows;
}

InventorySection memorySection(
    const MemoryFigures& figures,
    const std::vector<std::vector<std::string>>& rows) {
  auto figure = [&](const char* name) {
    return humanBytes(memoryFigure(figures, name));
  };
  InventorySection section{
      .Title = "Memory",
      .Items = {{"Installed/visible memory", figure("MemTotal")},
                {"Available memory", figure("MemAvailable")},
                {"Free memory", figure("MemFree")},
                {"Swap total", figure("SwapTotal")},
                {"Swap free", figure("SwapFree")}}};
  // Without rows the table is left out entirely, while the five figures still appear.
  if (!rows.empty())
    section.Tables.push_back(
        {.Title = "Physical memory devices",
         .Columns = {"Locator", "Size", "Type", "Speed", "Configured",
                     "Manufacturer", "Part", "Serial"},
         .Rows = rows});
  return section;
}

DiagnosticResult testMemoryInventory(Runner& runner) {
  Clock::time_point start = Clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  MemoryFigures figures = memInfo();
  // A total of 0 also stands for a missing one. Returning here means dmidecode is not run and no
  // inventory section is added.
  if (memoryFigure(figures, "MemTotal") == 0) {
    DiagnosticResult result = memoryInventoryResult(
        kIncomplete, "Linux memory information could not be read.");
    result.DurationSeconds = elapsed();
    return result;
  }
  Value listing;  // null when dmidecode is not installed
  std::vector<std::vector<std::string>> rows;
  // Without dmidecode the rows stay empty and the result is still informational, with a module
  // count of 0.
  if (!lookPath("dmidecode").empty()) {
    CommandResult command =
        runCommand(kDmidecodeLimit, "dmidecode", {"--type", "17"}, runner.Stop);
    // Whatever the exit status: a partial listing still names modules.
    rows = parseDMIType17(trimSpace(command.Stdout));
    listing = toValue(command);
  }
  auto bytes = [&](const char* name) {
    return humanBytes(memoryFigure(figures, name));
  };
  DiagnosticResult result = memoryInventoryResult(
      kInfo, "Linux reports " + bytes("MemTotal") + " of memory with " +
                 bytes("MemAvailable") + " currently available.");
  result.Details = {
      "Swap: " + bytes("SwapFree") + " free of " + bytes("SwapTotal"),
      strprintf("Memory modules decoded: %zu", rows.size())};
  ValueMap meminfo;
  // Inside this loop, bytes is the figure's value and hides the lambda of the same name.
  for (const auto& [key, bytes] : figures) meminfo[key] = bytes;
  result.Raw = {{"meminfo", std::move(meminfo)},
                {"dmidecode", std::move(listing)}};
  // The same rows feed the module count above and this table, so the two agree.
  runner.RunData.Inventory.push_back(memorySection(figures, rows));
  result.DurationSeconds = elapsed();
  return result;
}

}  // namespace quav
