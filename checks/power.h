// Power supplies and battery wear: every entry of /sys/class/power_supply is
// listed in the inventory, and a battery whose full-charge capacity has
// fallen below 60% of its design capacity is a warning.
#pragma once

#include <string>
#include <vector>

#include "model/model.h"

namespace quav {

// One power supply as read from its sysfs directory. Texts are empty when
// their file cannot be read; capacities are 0 when absent or not a number.
struct PowerSupply {
  std::string Name{};      // directory entry: BAT0, AC, ADP1
  std::string Type{};      // Battery, Mains, USB
  std::string Status{};    // Charging, Discharging, Full
  std::string Capacity{};  // charge percentage as read, no percent sign
  std::string Health{};
  std::string Online{};
  double FullCapacity = 0;    // energy_full, else charge_full
  double DesignCapacity = 0;  // energy_full_design, else charge_full_design
};

// A supply is worn when full-charge capacity is strictly below this
// percentage of its design capacity.
inline constexpr double kWearThresholdPercent = 60;

// Reads every entry of the power-supply class directory `root` (a host path
// already resolved) in name order; empty when it cannot be listed.
std::vector<PowerSupply> readPowerSupplies(const std::string& root);

// The inventory row: Name, Type, Status, Charge %, Full/design, Health,
// Online. Full/design is "%.1f%%" of full over design, or "" when the design
// capacity is not above 0.
std::vector<std::string> powerRow(const PowerSupply& supply);

// The "Power" inventory section with its "Power supplies" table.
InventorySection powerSection(const std::vector<PowerSupply>& supplies);

// The check's result for these supplies; DurationSeconds is left at 0.
DiagnosticResult judgePower(const std::vector<PowerSupply>& supplies);

// Reads /sys/class/power_supply, appends the "Power" section to the run's
// inventory and returns "PASS", "WARNING" or "NOT APPLICABLE".
DiagnosticResult testPower(Runner& runner);

}  // namespace quav
