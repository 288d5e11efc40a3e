// Temperature readings from the hardware-monitoring and thermal-zone
// classes of sysfs, and their verdict against fixed thresholds.
#pragma once

#include <string>
#include <vector>

#include "model/model.h"
#include "probe/value.h"

namespace quav {

struct TempSensor {
  std::string Source{};  // hwmon device "name", or the zone's directory name
  std::string Name{};    // label, input name ("temp1") or the zone's type
  double Celsius = 0;
  bool operator==(const TempSensor&) const = default;
};

// Readings from this many degrees Celsius up are reviewed (WARNING); from
// the emergency value up they fail.
inline constexpr double kReviewCelsius = 95;
inline constexpr double kEmergencyCelsius = 110;

// The record as kept in Raw: {"source", "name", "celsius"} in that order.
Value toValue(const TempSensor& sensor);

// Returns every plausible reading (above -100 and below 250 degrees Celsius)
// of /sys/class/hwmon/hwmon*/temp*_input, then of
// /sys/class/thermal/thermal_zone*/temp, each in byte order of the paths;
// not de-duplicated. Inputs that cannot be read or hold no number are left
// out. Empty when nothing is readable; never fails.
std::vector<TempSensor> collectTemperatures();

// Judges readings: FAIL when any is at least 110 degrees, WARNING when any
// is at least 95, PASS otherwise; NOT AVAILABLE when there are none.
DiagnosticResult judgeTemperatures(const std::vector<TempSensor>& sensors);

// Collects and judges the machine's temperature readings.
DiagnosticResult testThermals(Runner& runner);

}  // namespace quav
