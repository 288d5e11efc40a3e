// GPU inventory and OpenGL driver status. Tested by
// tests/checks/display_test.cc.
#include "checks/display.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects graphics evidence from DRM entry names and external tools, then turns it into an
// inventory result and a separate OpenGL driver result. The test functions do the probing and
// timing, while the judge functions work only on the data handed to them and can be called with
// prepared input. A tool is looked up before it is run, and each run gets a time limit and the
// runner's stop flag.
constexpr char kDRMRoot[] = "/sys/class/drm";
// Applies to each tool separately. lspci and nvidia-smi run one after the other, so their limits
// add up.
constexpr auto kInventoryToolLimit = 30s;
constexpr auto kGLXInfoLimit = 45s;

DiagnosticResult displayResult(const char* name, CheckStatus status,
                               std::string summary) {
  return {.Category = "Display",
          .Domain = kHardwareFunctional,
          .Name = name,
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

DiagnosticResult inventoryResult(CheckStatus status, std::string summary) {
  return displayResult("GPU and display inventory", std::move(status),
                       std::move(summary));
}

DiagnosticResult driverResult(CheckStatus status, std::string summary) {
  return displayResult("GPU driver status", std::move(status),
                       std::move(summary));
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A variable set to an empty string counts as unset, so an empty DISPLAY does not pass for a
// graphical session.
bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::vector<std::string> drmCardNames(const std::vector<std::string>& entries) {
  std::vector<std::string> cards;
  // The prefix test drops entries such as "renderD128", and the hyphen test drops connectors, so
  // one adapter is not counted again for each of its outputs.
  for (const std::string& name : entries)
    if (startsWith(name, "card") && name.find('-') == std::string::npos)
      cards.push_back(name);
  return cards;
}

DiagnosticResult judgeGPUInventory(
    const std::vector<std::string>& cards,
    const std::map<std::string, CommandResult>& commands) {
  auto lspci = commands.find("lspci");
  // The check for end() must come first, because a tool that was not found has no entry to read.
  // Only the output counts, not the exit code. nvidia-smi output alone does not prevent the "not
  // available" result.
  bool lspci_output = lspci != commands.end() && !lspci->second.Stdout.empty();
  DiagnosticResult result =
      cards.empty() && !lspci_output
          ? inventoryResult(
                kNotAvailable,
                "No graphics adapter inventory was available from DRM or "
                "lspci.")
          : inventoryResult(kInfo,
                            strprintf("Detected %zu DRM graphics adapter "
                                      "node(s).",
                                      cards.size()));
  result.Details = {"DRM devices: " + join(cards, ", "),
                    "lspci and nvidia-smi evidence is preserved when "
                    "available."};
  // With no cards the value is null rather than an empty list.
  result.Raw["drm_cards"] = cards.empty() ? Value() : Value(cards);
  ValueMap kept;
  // Every run is kept, including one that failed or printed nothing.
  for (const auto& [tool, run] : commands) kept[tool] = toValue(run);
  result.Raw["commands"] = std::move(kept);
  return result;
}

DiagnosticResult judgeGPUStatus(const CommandResult& glxinfo) {
  DiagnosticResult result;
  // Exit code 0 without output is also incomplete. If stderr is blank too, the reason then reads
  // "glxinfo exit code 0".
  if (glxinfo.ExitCode != 0 || glxinfo.Stdout.empty()) {
    result = driverResult(
        kIncomplete, "The OpenGL driver query did not complete successfully.");
    result.Reason =
        firstString({trimmed(glxinfo.Stderr),
                     strprintf("glxinfo exit code %d", glxinfo.ExitCode)});
  } else {
    // Any successful answer passes, software renderers included.
    result = driverResult(
        kPass,
        "The active graphical session returned OpenGL renderer information.");
  }
  // Filled on both branches, so a failed query still shows whatever it printed.
  result.Details = compactLines(glxinfo.Stdout, 12);
  result.Raw["glxinfo"] = toValue(glxinfo);
  return result;
}

DiagnosticResult testGPUInventory(Runner& runner) {
  Clock::time_point start = Clock::now();
  std::map<std::string, CommandResult> commands;
  // A missing tool leaves its key out of the map, which judgeGPUInventory treats the same as lspci
  // without output.
  if (!lookPath("lspci").empty())
    commands["lspci"] =
        runCommand(kInventoryToolLimit, "lspci", {"-nnk"}, runner.Stop);
  if (!lookPath("nvidia-smi").empty())
    commands["nvidia-smi"] = runCommand(
        kInventoryToolLimit, "nvidia-smi",
        {"--query-gpu=name,driver_version,memory.total,temperature.gpu,pstate",
         "--format=csv,noheader"},
        runner.Stop);
  std::vector<std::string> cards =
      drmCardNames(listDirectory(hostPath(kDRMRoot)));
  DiagnosticResult result = judgeGPUInventory(cards, commands);
  result.DurationSeconds = secondsSince(start);
  return result;
}

DiagnosticResult testGPUStatus(Runner& runner) {
  Clock::time_point start = Clock::now();
  DiagnosticResult result;
  // Either variable is enough. The session is checked before the tool, so without a session that
  // is the reported cause even if glxinfo is missing as well.
  if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) {
    result = driverResult(kNotAvailable,
                          "No graphical display session was available for an "
                          "OpenGL driver check.");
    result.Reason = "DISPLAY and WAYLAND_DISPLAY were not set.";
  } else if (lookPath("glxinfo").empty()) {
    result = driverResult(kNotAvailable,
                          "glxinfo is not installed, so an OpenGL driver "
                          "check was not available.");
  } else {
    result = judgeGPUStatus(
        runCommand(kGLXInfoLimit, "glxinfo", {"-B"}, runner.Stop));
  }
  // All three branches end here, so a skipped check has a duration too.
  result.DurationSeconds = secondsSince(start);
  return result;
}

}  // namespace quav
