// Temperature sensor status. Tested by tests/checks/thermals_test.cc.
#include "checks/thermals.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {
// Reads temperatures from two sysfs trees and judges the hottest one. collectTemperatures appends
// the hwmon inputs and then the thermal zones to one list, and both collectors pass their files
// through plausibleReading, so text that is no number or lies out of range never reaches the
// verdict. judgeTemperatures works on the list alone and touches no files, which lets it be run on
// made-up readings. testThermals joins the two steps and adds the duration.
constexpr char kHwmonRoot[] = "/sys/class/hwmon";
constexpr char kThermalRoot[] = "/sys/class/thermal";
constexpr double kMillidegreesPerDegree = 1000;
constexpr double kLowestPlausible = -100;  // exclusive
constexpr double kHighestPlausible = 250;  // exclusive

// The reading in `text` (millidegrees) in degrees; nothing when the text is
// not a decimal number. Unreadable inputs must not pass for 0 degrees.
std::optional<double> parseMillidegrees(std::string_view text) {
  // The text "45000" gives 45 degrees and "-5000" gives -5. The sign is taken off first and put
  // back at the end, because from_chars rejects a leading plus.
  text = trimSpace(text);
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+'))
    text.remove_prefix(1);
  // from_chars takes neither a sign nor "inf"/"nan" words here.
  if (text.empty() ||
      !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
    return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  // A lone "." passes the check above but fails here through ec. Comparing stop with end rejects
  // trailing text, so "45000x" is no reading instead of 45 degrees.
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return (negative ? -value : value) / kMillidegreesPerDegree;
}

// Filters before judging, because a single absurd value would otherwise decide the verdict: 250000
// is exactly 250 degrees and is dropped, while 249999 is kept and leads to FAIL.
std::optional<double> plausibleReading(const std::string& path) {
  std::optional<double> celsius = parseMillidegrees(readTrimmed(path));
  if (!celsius || *celsius <= kLowestPlausible || *celsius >= kHighestPlausible)
    return std::nullopt;
  return celsius;
}

// Accepts "temp1_input" but not "temp1_max" or "fan1_input". Ten is the length of "temp" and
// "_input" together; what stands between them is not checked.
bool isTempInput(std::string_view name) {
  return name.size() >= 10 && startsWith(name, "temp") &&
         endsWith(name, "_input");
}

void collectHwmon(std::vector<TempSensor>& sensors) {
  std::string root = hostPath(kHwmonRoot);
  for (const std::string& device : listDirectory(root)) {
    if (!startsWith(device, "hwmon")) continue;
    std::string dir = root + "/" + device + "/";
    std::string source = readTrimmed(dir + "name");
    for (const std::string& input : listDirectory(dir)) {
      if (!isTempInput(input)) continue;
      std::optional<double> celsius = plausibleReading(dir + input);
      // One bad input is skipped alone; the device's other inputs are still read.
      if (!celsius) continue;
      // Drops the six characters of "_input", so "temp1_input" becomes "temp1" and its label is
      // looked up in "temp1_label". Without label text, the base itself names the sensor.
      std::string base = input.substr(0, input.size() - 6);
      std::string label = readTrimmed(dir + base + "_label");
      sensors.push_back({.Source = source,
                         .Name = label.empty() ? base : label,
                         .Celsius = *celsius});
    }
  }
}

void collectThermalZones(std::vector<TempSensor>& sensors) {
  std::string root = hostPath(kThermalRoot);
  for (const std::string& zone : listDirectory(root)) {
    if (!startsWith(zone, "thermal_zone")) continue;
    std::string dir = root + "/" + zone + "/";
    std::optional<double> celsius = plausibleReading(dir + "temp");
    if (!celsius) continue;
    // The directory name serves as Source, which keeps two zones of the same type apart in the
    // details.
    sensors.push_back({.Source = zone,
                       .Name = readTrimmed(dir + "type"),
                       .Celsius = *celsius});
  }
}

DiagnosticResult thermalResult(CheckStatus status, std::string summary) {
  return {.Category = "Thermals",
          .Domain = kHardwareFunctional,
          .Name = "Temperature sensor status",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}
}  // namespace

Value toValue(const TempSensor& sensor) {
  return ValueRecord{{{"source", sensor.Source},
                      {"name", sensor.Name},
                      {"celsius", sensor.Celsius}}};
}

std::vector<TempSensor> collectTemperatures() {
  std::vector<TempSensor> sensors;
  collectHwmon(sensors);
  // A sensor exposed in both trees appears twice. That adds a detail line and raises the count in
  // the PASS summary, but cannot change the verdict, which rests on the maximum.
  collectThermalZones(sensors);
  return sensors;
}

DiagnosticResult judgeTemperatures(const std::vector<TempSensor>& sensors) {
  if (sensors.empty())
    return thermalResult(kNotAvailable,
                         "Linux did not expose readable temperature sensors "
                         "through hwmon or thermal zones.");
  // The empty list has already returned, so front() is valid.
  double hottest = sensors.front().Celsius;
  std::vector<std::string> details;
  ValueList raw;
  for (const TempSensor& sensor : sensors) {
    // Sensor names are sysfs text: joined, never through %s.
    details.push_back(sensor.Source + " / " + sensor.Name +
                      strprintf(": %.1f \u00b0C", sensor.Celsius));
    raw.push_back(toValue(sensor));
    if (sensor.Celsius > hottest) hottest = sensor.Celsius;
  }
  // The verdict is the worst reading's, whatever order they came in.
  DiagnosticResult result;
  // The higher threshold must be tested first, since 112 degrees also meets the lower one. The
  // comparison uses the unrounded value: 94.96 is printed as 95.0 in the details and still passes.
  if (hottest >= kEmergencyCelsius) {
    // The summary spells out 110, and the warning below spells out 95; both texts must change
    // along with the constants.
    result = thermalResult(kFail,
                           "A temperature sensor reported a critical value of "
                           "at least 110 \u00b0C.");
    result.Reason =
        "A readable hwmon/thermal-zone sensor crossed the emergency review "
        "threshold.";
    result.Recommended =
        "Stop sustained workloads and inspect cooling before further testing.";
  } else if (hottest >= kReviewCelsius) {
    result = thermalResult(
        kWarning,
        "A temperature sensor reported a value of at least 95 \u00b0C.");
    result.Reason =
        "A readable hwmon/thermal-zone sensor crossed the review threshold.";
    result.Recommended =
        "Confirm the sensor identity and inspect cooling if the value "
        "persists under the current workload.";
  } else {
    result = thermalResult(
        kPass, strprintf("Captured %zu valid Linux temperature sensor "
                         "reading(s).",
                         sensors.size()));
  }
  result.Details = std::move(details);
  result.Raw = {{"sensors", Value(std::move(raw))}};
  return result;
}

// Takes nothing from the runner, so a stop request does not interrupt the collection.
DiagnosticResult testThermals(Runner&) {
  auto start = std::chrono::steady_clock::now();
  DiagnosticResult result = judgeTemperatures(collectTemperatures());
  result.DurationSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return result;
}

}  // namespace quav
