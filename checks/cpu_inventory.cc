// The processor inventory from /proc/cpuinfo. Tested by
// tests/checks/cpu_inventory_test.cc.
#include <chrono>
#include <map>
#include <set>

#include "checks/cpu.h"
#include "probe/cpu_info.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

// The capabilities worth naming, x86 first, then the Arm names.
constexpr const char* kSelectedFlags[] = {
    "mmx", "sse",  "sse2", "sse3",   "ssse3", "sse4_1", "sse4_2",
    "avx", "avx2", "aes",  "sha_ni", "neon",  "asimd"};

// Fills the fields that the successful and the unreadable outcome share, so both appear under the
// same name, category and domain.
DiagnosticResult cpuInventoryResult(CheckStatus status, std::string summary) {
  return {.Category = "CPU",
          .Domain = kHardwareFunctional,
          .Name = "CPU inventory",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// One blank-line-separated paragraph as key/value pairs, split at the first
// ":" only so that values may hold colons.
std::map<std::string, std::string> blockValues(std::string_view block) {
  std::map<std::string, std::string> values;
  for (const std::string& line : split(block, '\n')) {
    // Lines without a colon carry no pair and are skipped.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view view = line;
    // Trimming removes the padding around the colon, so "cpu cores : 8" is found under "cpu
    // cores". If a key repeats within a block, its last value wins.
    values[trimmed(view.substr(0, colon))] = trimmed(view.substr(colon + 1));
  }
  return values;
}

// A missing key and a key with an empty value both come back as an empty string, so callers need
// only one test.
std::string valueOf(const std::map<std::string, std::string>& values,
                    const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// The blocks of the file; splitting on "\n\n" like the kernel writes them.
std::vector<std::string_view> blocks(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find("\n\n");
    // Without a further separator, end is npos and substr takes the rest of the text. "a\n\nb"
    // gives "a" and "b", and a separator at the very end adds no empty block.
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return out;
}

}  // namespace

CPUInventory parseCPUInfo(std::string_view text, int64_t logical_processors) {
  CPUInventory inventory;
  // Sets, because each block may repeat the same package id and flags; duplicates collapse, and
  // the flags come out sorted.
  std::set<std::string> packages, flags;
  int64_t cores_per_package = 0;
  for (std::string_view block : blocks(text)) {
    std::map<std::string, std::string> values = blockValues(block);
    std::string model = valueOf(values, "model name");
    std::string vendor = valueOf(values, "vendor_id");
    std::string hardware = valueOf(values, "Hardware");
    std::string package = valueOf(values, "physical id");
    std::string cores = valueOf(values, "cpu cores");
    // The first block with a value settles the model and vendor. Within one block "model name"
    // goes before "Hardware", but a "Hardware" in an earlier block beats a "model name" in a later
    // one.
    if (!model.empty() && inventory.Model == "Unknown") inventory.Model = model;
    if (!vendor.empty() && inventory.Vendor == "Unknown")
      inventory.Vendor = vendor;
    if (!hardware.empty() && inventory.Model == "Unknown")
      inventory.Model = hardware;
    if (!package.empty()) packages.insert(package);
    // Only the first usable count is kept, as it is taken to hold for every package. A count that
    // ends up as 0 leaves the choice open to the next block.
    if (!cores.empty() && cores_per_package == 0) {
      // A count past int range is as unusable as one that does not parse.
      uint64_t parsed = parseUint(cores);
      cores_per_package =
          parsed <= INT32_MAX ? static_cast<int64_t>(parsed) : 0;
    }
    // The feature words are listed under "flags" or "Features", depending on the architecture.
    std::string words =
        firstString({valueOf(values, "flags"), valueOf(values, "Features")});
    for (std::string& word : fields(words)) flags.insert(std::move(word));
  }
  inventory.Packages =
      packages.empty() ? 1 : static_cast<int64_t>(packages.size());
  inventory.LogicalProcessors = logical_processors;
  int64_t physical = 0;
  // Two package ids with 8 cores each give 16 physical cores. A product too large for 64 bits is
  // held at the maximum, since signed overflow is undefined.
  if (__builtin_mul_overflow(cores_per_package, inventory.Packages, &physical))
    physical = INT64_MAX;
  // Without a usable core count the product is 0, and the logical count stands in for it.
  inventory.PhysicalCores = physical != 0 ? physical : logical_processors;
  inventory.Flags.assign(flags.begin(), flags.end());
  return inventory;
}

InventorySection cpuSection(const CPUInventory& inventory) {
  return {
      .Title = "CPU",
      .Items = {
          {"Model", inventory.Model},
          {"Vendor", inventory.Vendor},
          {"Physical packages", std::to_string(inventory.Packages)},
          {"Physical cores", std::to_string(inventory.PhysicalCores)},
          {"Logical processors", std::to_string(inventory.LogicalProcessors)},
          {"Reported feature flags", std::to_string(inventory.Flags.size())},
      }};
}

DiagnosticResult judgeCPUInventory(const CPUInventory& inventory,
                                   std::string cpuinfo) {
  // The set holds views into inventory.Flags, which stays unchanged while they are in use.
  std::set<std::string_view> present(inventory.Flags.begin(),
                                     inventory.Flags.end());
  std::vector<std::string> selected;
  // Walking the fixed table sets the order of the output: flags stored as aes, avx, sse are listed
  // as "sse, avx, aes".
  for (const char* flag : kSelectedFlags)
    if (present.count(flag)) selected.push_back(flag);
  DiagnosticResult result = cpuInventoryResult(
      kInfo,
      "Detected " + inventory.Model +
          strprintf(" with %lld logical processor(s).",
                    static_cast<long long>(inventory.LogicalProcessors)));
  result.Details = {
      strprintf("Physical cores: %lld; packages: %lld",
                static_cast<long long>(inventory.PhysicalCores),
                static_cast<long long>(inventory.Packages)),
      "Selected advertised capabilities: " + join(selected, ", ")};
  // Copied from the section itself, so the raw data and the displayed inventory cannot drift
  // apart. The loop keeps the temporary section alive until it ends.
  ValueMap items;
  for (const auto& [key, value] : cpuSection(inventory).Items)
    items[key] = value;
  result.Raw = {{"cpuinfo", std::move(cpuinfo)},
                {"flags", inventory.Flags},
                {"inventory", std::move(items)}};
  return result;
}

DiagnosticResult testCPUInventory(Runner& runner) {
  // Started before the read, so the duration covers reading as well as parsing, on the failure
  // path too.
  Clock::time_point start = Clock::now();
  Result<std::string> text = readCPUInfo();
  DiagnosticResult result;
  if (text.error) {
    result =
        cpuInventoryResult(kIncomplete, "CPU information could not be read.");
    result.Reason = text.error.message;
  } else {
    // Parsing has to come before the text is moved into the result below. The inventory owns its
    // strings, so it does not depend on the text afterwards.
    CPUInventory inventory = parseCPUInfo(text.value, logicalProcessorCount());
    runner.RunData.Inventory.push_back(cpuSection(inventory));
    result = judgeCPUInventory(inventory, std::move(text.value));
  }
  result.DurationSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace quav
