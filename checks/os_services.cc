// Services and security configuration. Tested by
// tests/checks/os_services_test.cc.
#include "checks/os_services.h"

#include <chrono>

#include "checks/live_system.h"

#include "probe/host.h"
#include "probe/os_identity.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kFailedUnitLimit = 100;
constexpr char kAppArmorFlag[] = "/sys/module/apparmor/parameters/enabled";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

DiagnosticResult servicesResult(CheckStatus status, std::string summary) {
  return {.Category = "Linux",
          .Domain = kLinuxMaintenance,
          .Name = "Linux services and startup health",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}
}  // namespace

DiagnosticResult judgeFailedUnits(const CommandResult& systemctl) {
  std::vector<std::string> units =
      compactLines(systemctl.Stdout, kFailedUnitLimit);
  DiagnosticResult result;
  if (systemctl.ExitCode != 0 &&
      containsFold(systemctl.Stderr, "not been booted with systemd")) {
    result = servicesResult(kNotAvailable,
                            "This Linux installation is not running systemd, "
                            "so failed systemd units were not applicable.");
  } else if (!units.empty()) {
    result = servicesResult(
        kWarning,
        strprintf("systemd reports %zu failed unit(s).", units.size()));
    result.Reason =
        "One or more systemd units are currently in the failed state.";
    result.Recommended =
        "Review the named units with systemctl status and journalctl before "
        "deciding whether repair is required.";
    result.Details = std::move(units);
  } else if (outputCutShort(systemctl)) {
    // Listing nothing before the limit is no evidence that nothing failed.
    result = servicesResult(kIncomplete,
                            "Failed systemd units could not be reviewed "
                            "completely.");
    result.Reason = cutShortReason(systemctl);
  } else {
    // A failing systemctl that listed nothing is not evidence of a failed
    // unit; its record in Raw shows what happened.
    result = servicesResult(kPass, "systemd did not report any failed units.");
  }
  result.Raw = {{"systemctl", toValue(systemctl)}};
  return result;
}

DiagnosticResult testServices(Runner& runner) {
  Clock::time_point start = Clock::now();
  DiagnosticResult result;
  if (runsFromBootMedium(runner)) {
    result = liveSystemResult(servicesResult(kNotApplicable, ""), runner,
                              "the services");
  } else if (lookPath("systemctl").empty()) {
    result = servicesResult(kNotAvailable,
                            "systemctl is not available; failed systemd units "
                            "could not be reviewed.");
  } else {
    result = judgeFailedUnits(runCommand(
        45s, "systemctl", {"--failed", "--no-legend", "--plain"}, runner.Stop));
  }
  result.DurationSeconds = secondsSince(start);
  return result;
}

SecurityFacts readSecurityFacts(const StopFlag* stop) {
  SecurityFacts facts;
  facts.EffectiveUID = effectiveUserID();
  facts.KernelTainted = readTrimmed(hostPath("/proc/sys/kernel/tainted"));
  if (!lookPath("mokutil").empty())
    facts.SecureBoot = runCommand(20s, "mokutil", {"--sb-state"}, stop);
  if (!lookPath("getenforce").empty())
    facts.SELinux = runCommand(10s, "getenforce", {}, stop);
  std::string apparmor = hostPath(kAppArmorFlag);
  if (pathExists(apparmor)) facts.AppArmorEnabled = readTrimmed(apparmor);
  return facts;
}

DiagnosticResult judgeSecurity(const SecurityFacts& facts) {
  DiagnosticResult result = {.Category = "Security",
                             .Domain = kSecurityConfiguration,
                             .Name = "Linux security configuration"};
  result.Details.push_back(strprintf("Effective UID: %u", facts.EffectiveUID));
  if (!facts.KernelTainted.empty()) {
    result.Details.push_back(
        "Kernel taint value: " + facts.KernelTainted +
        " (informational; proprietary or out-of-tree modules commonly set "
        "this value)");
    result.Raw["kernel_tainted"] = facts.KernelTainted;
  }
  if (!facts.SecureBoot) {
    result.Details.push_back(
        "Secure Boot: not queried because mokutil is not installed");
  } else {
    result.Raw["secure_boot"] = toValue(*facts.SecureBoot);
    result.Details.push_back(
        "Secure Boot: " + firstString({facts.SecureBoot->Stdout,
                                       facts.SecureBoot->Stderr, "unknown"}));
  }
  if (facts.SELinux) {
    result.Raw["selinux"] = toValue(*facts.SELinux);
    result.Details.push_back("SELinux: " +
                             firstString({facts.SELinux->Stdout, "unknown"}));
  }
  if (facts.AppArmorEnabled)
    result.Details.push_back("AppArmor enabled flag: " +
                             *facts.AppArmorEnabled);
  if (facts.EffectiveUID == 0) {
    result.Status = kPass;
    result.Summary =
        "Collected Linux privilege, kernel, Secure Boot, and "
        "mandatory-access-control configuration where available.";
  } else {
    result.Status = kIncomplete;
    result.Summary =
        "The scanner was not running as root, so hardware and security "
        "coverage is incomplete.";
  }
  return result;
}

DiagnosticResult testSecurityConfiguration(Runner& runner) {
  Clock::time_point start = Clock::now();
  DiagnosticResult result =
      runsFromBootMedium(runner)
          ? liveSystemResult({.Category = "Security",
                              .Domain = kSecurityConfiguration,
                              .Name = "Linux security configuration"},
                             runner, "the privilege and security settings")
          : judgeSecurity(readSecurityFacts(runner.Stop));
  result.DurationSeconds = secondsSince(start);
  return result;
}

}  // namespace quav
