// Package updates. Tested by tests/checks/os_updates_test.cc.
#include "checks/os_updates.h"

#include <chrono>
#include <vector>

#include "checks/live_system.h"
#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct PackageManager {
  const char* Executable;
  std::vector<std::string> Arguments;
  const char* Name;
};

// Tried in this order. Every command reads only the local metadata and
// takes no lock.
const std::vector<PackageManager>& packageManagers() {
  static const std::vector<PackageManager> managers = {
      {"apt-get", {"-s", "-o", "Debug::NoLocking=1", "upgrade"}, "apt"},
      {"dnf", {"--cacheonly", "--quiet", "check-update"}, "dnf"},
      {"zypper",
       {"--non-interactive", "--no-refresh", "list-updates"},
       "zypper"},
      {"pacman", {"-Qu"}, "pacman"},
  };
  return managers;
}

// Progress notices of the managers; a fully updated openSUSE prints
// "Reading installed packages..." before "No updates found.".
constexpr const char* kProgressNotices[] = {
    "last metadata", "loading repository", "reading installed packages",
    "updating and loading repositories", "repositories loaded"};
constexpr size_t kLineLimit = 1000;

bool isProgressNotice(std::string_view lower) {
  for (const char* notice : kProgressNotices)
    if (startsWith(lower, notice)) return true;
  return false;
}

DiagnosticResult updatesResult(CheckStatus status, std::string summary) {
  return {.Category = "Linux",
          .Domain = kLinuxMaintenance,
          .Name = "Available package updates",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

std::string updateReason(const CheckStatus& status, const std::string& manager,
                         const CommandResult& command) {
  if (status == kWarning)
    return "One or more installed packages have updates available according "
           "to cached package metadata.";
  // Output cut short after an accepted exit status: the exit status alone
  // says nothing.
  if (status == kIncomplete && outputCutShort(command) &&
      (command.ExitCode == 0 || command.ExitCode == 100))
    return cutShortReason(command);
  if (status == kIncomplete)
    return firstString(
        {command.Stderr,
         strprintf("%s exited %d", manager.c_str(), command.ExitCode)});
  return {};
}
}  // namespace

int countPackageUpdates(std::string_view manager, std::string_view output) {
  int count = 0;
  if (manager == "apt") {
    for (const std::string& line : split(output, '\n'))
      if (startsWith(line, "Inst ")) ++count;
    return count;
  }
  for (const std::string& line : compactLines(output, kLineLimit)) {
    std::string lower = toLower(line);
    if (isProgressNotice(lower)) continue;
    if (lower.find("no updates") == std::string::npos) ++count;
  }
  return count;
}

DiagnosticResult judgePackageUpdates(const std::string& manager,
                                     const CommandResult& command) {
  int count = countPackageUpdates(manager, command.Stdout);
  DiagnosticResult result;
  if (count > 0) {
    result = updatesResult(
        kWarning, strprintf("The local %s metadata lists approximately %d "
                            "available package update(s).",
                            manager.c_str(), count));
    result.Recommended =
        "Review and apply appropriate distribution updates, then reboot if "
        "the package manager or kernel requires it.";
  } else if ((command.ExitCode == 0 ||
              (manager == "dnf" && command.ExitCode == 100)) &&
             !outputCutShort(command)) {
    result = updatesResult(
        kPass,
        "The local package-manager metadata did not list available updates.");
  } else {
    result = updatesResult(
        kIncomplete,
        "The package-manager update check did not complete successfully.");
  }
  result.Reason = updateReason(result.Status, manager, command);
  result.Details = {
      "Package manager: " + manager,
      "This check uses existing local metadata and does not refresh "
      "repositories."};
  result.Raw = {{"package_manager", manager},
                {"updates", count},
                {"command", toValue(command)}};
  return result;
}

DiagnosticResult testPackageUpdates(Runner& runner) {
  Clock::time_point start = Clock::now();
  DiagnosticResult result = updatesResult(
      kNotAvailable,
      "No supported package manager was detected for an update review.");
  if (runsFromBootMedium(runner))
    result = liveSystemResult(result, runner, "the package updates");
  for (const PackageManager& manager : packageManagers()) {
    if (runsFromBootMedium(runner)) break;
    if (lookPath(manager.Executable).empty()) continue;
    result = judgePackageUpdates(
        manager.Name,
        runCommand(120s, manager.Executable, manager.Arguments, runner.Stop));
    break;
  }
  result.DurationSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace quav
