// Native drive health through smartctl's JSON output. Tested by
// tests/checks/storage_smart_test.cc.
#include "checks/storage.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "checks/storage_internal.h"
#include "probe/host.h"
#include "probe/text.h"

namespace quav {
namespace {

constexpr std::chrono::seconds kSmartctlLimit{90};

DiagnosticResult smartResult(CheckStatus status, std::string summary) {
  return {.Category = "Storage",
          .Domain = kHardwareFunctional,
          .Name = "SMART and native drive health",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// Decodes smartctl's output as a JSON object; a bare null counts as an empty
// object. False for anything else (not JSON, cut off, an array, ...).
bool decodeObject(const std::string& text, nlohmann::json& object) {
  // The parser takes a NUL byte for the end of its input and would accept
  // whatever came before it. A raw NUL is never valid JSON.
  if (text.find('\0') != std::string::npos) return false;
  try {
    object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  } catch (...) {
    return false;  // only allocation failures get here
  }
  if (object.is_null()) object = nlohmann::json::object();
  return object.is_object();
}

// The drive's own SMART verdict: present only when smart_status is an object
// whose "passed" is a boolean.
bool smartPassed(const nlohmann::json& object, bool& passed) {
  auto status = object.find("smart_status");
  if (status == object.end() || !status->is_object()) return false;
  auto value = status->find("passed");
  if (value == status->end() || !value->is_boolean()) return false;
  passed = value->get<bool>();
  return true;
}

}  // namespace

double nestedNumber(const nlohmann::json& object, std::string_view outer,
                    std::string_view inner) {
  if (!object.is_object()) return 0;
  auto section = object.find(std::string(outer));
  if (section == object.end() || !section->is_object()) return 0;
  auto value = section->find(std::string(inner));
  if (value == section->end() || !value->is_number()) return 0;
  return value->get<double>();
}

SmartVerdict judgeSmartDrive(const BlockDevice& device,
                             const CommandResult& smartctl) {
  // Path, model and stderr are outside text: joined, never through %s, so a
  // NUL byte in them cannot cut a line short.
  const std::string& path = device.Path;
  if (smartctl.Stdout.empty())
    return {.Health = DriveHealth::kIncomplete,
            .Detail = path + ": SMART data unavailable (" +
                      firstString({smartctl.Stderr, "no JSON output"}) + ")."};
  nlohmann::json object;
  if (!decodeObject(smartctl.Stdout, object))
    return {.Health = DriveHealth::kIncomplete,
            .Detail = path + ": smartctl returned unparseable JSON."};
  bool passed = false;
  const bool has_verdict = smartPassed(object, passed);
  const double critical = nestedNumber(
      object, "nvme_smart_health_information_log", "critical_warning");
  const double media =
      nestedNumber(object, "nvme_smart_health_information_log", "media_errors");
  if ((has_verdict && !passed) || critical > 0 || media > 0)
    return {
        .Health = DriveHealth::kFailed,
        .Detail = path + strprintf(": FAILED health evidence (SMART passed=%s, "
                                   "NVMe critical warning=%.0f, media "
                                   "errors=%.0f).",
                                   passed ? "true" : "false", critical, media)};
  // A tool that did not finish proves no health, whatever it printed.
  if (outputCutShort(smartctl))
    return {.Health = DriveHealth::kIncomplete,
            .Detail = path + ": " + cutShortReason(smartctl)};
  // smartctl's exit status is a bit mask; only zero versus non-zero matters
  // here, and only when the drive gave no verdict of its own.
  if (has_verdict || smartctl.ExitCode == 0)
    return {.Health = DriveHealth::kHealthy,
            .Detail = path + " " + trimmed(device.Model) +
                      ": native health did not report a failure."};
  return {.Health = DriveHealth::kIncomplete,
          .Detail = path + strprintf(": SMART health result not supported "
                                     "or unavailable (exit %d).",
                                     smartctl.ExitCode)};
}

DiagnosticResult judgeSMART(const std::vector<BlockDevice>& devices,
                            const std::vector<CommandResult>& runs) {
  if (devices.empty())
    return smartResult(kIncomplete,
                       "No physical drives were available for SMART review.");
  bool failed = false, incomplete = false;
  std::vector<std::string> details;
  ValueMap raw;
  for (size_t i = 0; i < devices.size(); ++i) {
    const CommandResult run = i < runs.size() ? runs[i] : CommandResult{};
    SmartVerdict verdict = judgeSmartDrive(devices[i], run);
    failed = failed || verdict.Health == DriveHealth::kFailed;
    incomplete = incomplete || verdict.Health == DriveHealth::kIncomplete;
    details.push_back(std::move(verdict.Detail));
    raw[devices[i].Path] = toValue(run);
  }
  DiagnosticResult result;
  if (failed) {
    result = smartResult(kFail,
                         "One or more drives reported confirmed SMART/NVMe "
                         "failure evidence.");
    result.Reason =
        "A native drive-health status, critical warning, or media-error "
        "counter indicated failure.";
    result.Recommended =
        "Back up affected data immediately and verify the named drive with "
        "the manufacturer diagnostic before replacement.";
  } else if (incomplete) {
    result = smartResult(kIncomplete,
                         "Native health data was available for only part of "
                         "the installed storage.");
    result.Reason =
        "At least one drive or controller did not return a parseable "
        "SMART/NVMe health result.";
  } else {
    result =
        smartResult(kPass, "All readable native drive-health records passed.");
  }
  result.Details = std::move(details);
  result.Raw = std::move(raw);
  return result;
}

DiagnosticResult testSMART(Runner& runner) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<BlockDevice> devices = checkedDrives(runner);
  DiagnosticResult result;
  if (lookPath("smartctl").empty()) {
    result = smartResult(kNotAvailable,
                         "smartctl is not installed, so native drive health "
                         "data was not available.");
    result.Reason = "The smartmontools package was not found.";
    result.Recommended =
        "Install smartmontools and repeat the scan for SMART/NVMe health "
        "evidence.";
  } else {
    std::vector<CommandResult> runs;
    for (const BlockDevice& device : devices) {
      if (stopRequested(runner.Stop)) break;
      runs.push_back(runCommand(kSmartctlLimit, "smartctl",
                                {"-H", "-A", "-j", device.Path}, runner.Stop));
    }
    if (stopRequested(runner.Stop)) {
      // Judged on the drives read before the stop; a drive whose smartctl
      // the stop ended is judged on what it printed, like one that timed
      // out, but is not counted as done.
      size_t done = runs.size();
      if (done > 0 && runs.back().Stopped) --done;
      std::vector<BlockDevice> reached(devices.begin(),
                                       devices.begin() + runs.size());
      result = stoppedResult(
          judgeSMART(reached, runs), runner.Stop->signalNumber(),
          strprintf("%zu of %zu drives", done, devices.size()));
    } else {
      result = judgeSMART(devices, runs);
    }
  }
  noteBootMedium(runner, result);
  result.DurationSeconds = secondsSince(start);
  return result;
}

}  // namespace quav
