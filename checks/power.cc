// Power supplies and battery wear. Tested by tests/checks/power_test.cc.
#include "checks/power.h"

#include <chrono>
#include <utility>

#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

constexpr char kPowerSupplyRoot[] = "/sys/class/power_supply";

DiagnosticResult powerResult(CheckStatus status, std::string summary) {
  return {.Category = "Power",
          .Domain = kNetworkPower,
          .Name = "Power and battery status",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// Also the guard against dividing by zero: wearPercent may be called only when this holds.
bool hasDesignCapacity(const PowerSupply& supply) {
  return supply.DesignCapacity > 0;
}

// Gives the capacity that is left, not the part lost, so lower means more worn. Both values must
// share a unit, which then cancels out. With 42 full of 70 design the result is 60, which isWorn
// does not count as worn; 41 of 70 gives about 58.6, which it does.
double wearPercent(const PowerSupply& supply) {
  return supply.FullCapacity * 100 / supply.DesignCapacity;
}

bool isWorn(const PowerSupply& supply) {
  return hasDesignCapacity(supply) &&
         wearPercent(supply) < kWearThresholdPercent;
}

bool isBattery(const PowerSupply& supply) {
  return toLower(supply.Type) == "battery";
}

// No supplies give a null value, not an empty list.
Value rowsValue(const std::vector<PowerSupply>& supplies) {
  if (supplies.empty()) return Value();
  std::vector<std::vector<std::string>> rows;
  for (const PowerSupply& supply : supplies) rows.push_back(powerRow(supply));
  return rows;
}

}  // namespace

// Batteries report either energy or charge, so each capacity is taken from the energy file first
// and the charge file otherwise. Supplies without these files, such as mains adapters, get 0,
// which hasDesignCapacity turns into "no ratio".
std::vector<PowerSupply> readPowerSupplies(const std::string& root) {
  std::vector<PowerSupply> supplies;
  for (const std::string& name : listDirectory(root)) {
    std::string dir = root + "/" + name + "/";
    auto read = [&](const char* file) { return readTrimmed(dir + file); };
    supplies.push_back(
        {.Name = name,
         .Type = read("type"),
         .Status = read("status"),
         .Capacity = read("capacity"),
         .Health = read("health"),
         .Online = read("online"),
         .FullCapacity = parseFloat(
             firstString({read("energy_full"), read("charge_full")})),
         .DesignCapacity = parseFloat(firstString(
             {read("energy_full_design"), read("charge_full_design")}))});
  }
  return supplies;
}

// The order of the cells must match the Columns in powerSection; the raw data of judgePower uses
// the same rows. Without a design capacity the ratio cell stays empty.
std::vector<std::string> powerRow(const PowerSupply& supply) {
  std::string ratio;
  if (hasDesignCapacity(supply))
    ratio = strprintf("%.1f%%", wearPercent(supply));
  return {supply.Name,      supply.Type,   supply.Status, supply.Capacity,
          std::move(ratio), supply.Health, supply.Online};
}

InventorySection powerSection(const std::vector<PowerSupply>& supplies) {
  InventoryTable table{.Title = "Power supplies",
                       .Columns = {"Name", "Type", "Status", "Charge %",
                                   "Full/design", "Health", "Online"}};
  for (const PowerSupply& supply : supplies)
    table.Rows.push_back(powerRow(supply));
  return {.Title = "Power", .Tables = {std::move(table)}};
}

DiagnosticResult judgePower(const std::vector<PowerSupply>& supplies) {
  // Issues and batteries are counted apart, since wear does not depend on the type.
  std::vector<std::string> issues;
  int batteries = 0;
  for (const PowerSupply& supply : supplies) {
    // Wear is judged for every supply that reports a design capacity, not
    // only for those of type Battery.
    if (isWorn(supply))
      issues.push_back(supply.Name +
                       " full-charge capacity is below 60% of design "
                       "capacity.");
    if (isBattery(supply)) ++batteries;
  }
  DiagnosticResult result;
  // The battery count is tested first, so a worn supply of another type does not raise a warning
  // on a machine without batteries.
  if (batteries == 0) {
    result = powerResult(
        kNotApplicable,
        "No system battery was detected. This is normal for desktops.");
  } else if (!issues.empty()) {
    result =
        powerResult(kWarning, "One or more batteries report substantial wear.");
    // The reason has to be joined before the list is moved into Details.
    result.Reason = join(issues, " ");
    result.Details = std::move(issues);
  } else {
    result = powerResult(
        kPass, strprintf("Reviewed %d system battery device(s).", batteries));
  }
  // Set after the branches, because each of them assigns a whole new result and would discard it.
  result.Raw["power_supplies"] = rowsValue(supplies);
  return result;
}

DiagnosticResult testPower(Runner& runner) {
  auto start = std::chrono::steady_clock::now();
  std::vector<PowerSupply> supplies =
      readPowerSupplies(hostPath(kPowerSupplyRoot));
  // The supplies are read once and used for both the inventory and the verdict, so the two agree.
  // The section is added even when the list is empty.
  runner.RunData.Inventory.push_back(powerSection(supplies));
  DiagnosticResult result = judgePower(supplies);
  result.DurationSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return result;
}

}  // namespace quav
