// The session and result model: the vocabulary and the records that every
// directory shares. Plain data; the step loop, the verdicts and the report
// writer act on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "probe/progress_sink.h"
#include "probe/stop_flag.h"
#include "probe/value.h"

namespace quav {

class RunLogger;
class APIClient;

// One of exactly eight texts; compared exactly.
using CheckStatus = std::string;
inline constexpr char kPass[] = "PASS";
inline constexpr char kWarning[] = "WARNING";
inline constexpr char kFail[] = "FAIL";
inline constexpr char kIncomplete[] = "INCOMPLETE";
inline constexpr char kDeferred[] = "DEFERRED";
inline constexpr char kNotAvailable[] = "NOT AVAILABLE";
inline constexpr char kNotApplicable[] = "NOT APPLICABLE";
inline constexpr char kInfo[] = "INFO";

// The thirteen categories, in report order.
inline const std::vector<std::string>& categoryOrder() {
  static const std::vector<std::string> order = {
      "Runtime", "Inventory",    "CPU",      "Memory",  "Storage",
      "Devices", "Display",      "System Board", "Thermals", "Network",
      "Power",   "Security",     "Linux"};
  return order;
}

// The six domains, in verdict order.
inline constexpr char kHardwareFunctional[] = "Hardware Functional";
inline constexpr char kBurnInStability[] = "Burn-in Stability";
inline constexpr char kLinuxIntegrity[] = "Linux Integrity";
inline constexpr char kLinuxMaintenance[] = "Linux Maintenance";
inline constexpr char kSecurityConfiguration[] = "Security / Configuration";
inline constexpr char kNetworkPower[] = "Network / Power";
inline const std::vector<std::string>& domainOrder() {
  static const std::vector<std::string> order = {
      kHardwareFunctional, kBurnInStability,        kLinuxIntegrity,
      kLinuxMaintenance,   kSecurityConfiguration, kNetworkPower};
  return order;
}

// True for "FAIL", "WARNING", "INCOMPLETE" and "DEFERRED".
bool isAttentionStatus(const CheckStatus& status);
// The status with every blank replaced by "-": "NOT-AVAILABLE".
std::string reportClass(const CheckStatus& status);

struct DiagnosticResult {
  std::string Category{};
  std::string Domain{};
  std::string Name{};
  CheckStatus Status{};
  std::string Summary{};
  std::string Reason{};
  std::string Evidence{};
  std::string Recommended{};
  std::vector<std::string> Details{};
  double DurationSeconds = 0;
  ValueMap Raw{};
  // Set by a check that judged a stop itself (see stoppedResult); the step
  // loop keeps such a result as it is. Not part of the run document.
  bool StopJudged = false;
};

struct InventoryTable {
  std::string Title{};
  std::vector<std::string> Columns{};
  std::vector<std::vector<std::string>> Rows{};
  // Rows with no element are written as null, unless the table's rows
  // were given as an empty list on purpose; then they are written as [].
  bool RowsAlwaysList = false;
};

struct InventorySection {
  std::string Title{};
  std::map<std::string, std::string> Items{};
  std::vector<InventoryTable> Tables{};
};

struct DomainResult {
  std::string Name{};
  CheckStatus Status{};
  std::string Summary{};
  int Total = 0;
  int Passed = 0;
  int RequiringAttention = 0;
};

// How many findings a part or a group of unplaced findings keeps as
// examples, and how long each may be: a log storm of any size gives a parts
// list of the same size. The kernel review's own Raw keeps every line.
inline constexpr size_t kPartExamples = 3;
inline constexpr size_t kExampleBytes = 300;
// Groups of unplaced findings written to raw-data.json, and rows of each
// kind in the "Parts to check" block; what is past them is counted.
inline constexpr size_t kUnmappedGroups = 100;
inline constexpr size_t kPartRows = 200;

// One physical part a technician can replace, and the results that point
// at it.
struct PartRecord {
  std::string Kind{};      // "drive", "memory module", "PCIe device", ...
  std::string Name{};      // how the machine names it: "sdb", "0000:00:1c.0"
  std::string Identity{};  // what is printed on it, in plain words
  std::string Location{};  // where it sits, in plain words
  // The facts behind those texts ("model", "serial", "slot", ...).
  std::map<std::string, std::string> Facts{};
  // Other names the kernel gives it in its log ("ata3", "nvme0", ...).
  std::vector<std::string> KernelNames{};
  CheckStatus Status{};  // worst "FAIL" or "WARNING" pointing at it; ""
  std::vector<std::string> Results{};   // names of those results
  int64_t FindingCount = 0;             // findings that point at it
  // The first few distinct findings (kPartExamples, each at most
  // kExampleBytes).
  std::vector<std::string> Evidence{};
};

// Findings about hardware that name no part, grouped by what they are: the
// result, its status, the kernel review's rule for the line (when the
// review gives one) and why no part could be named.
struct UnmappedFinding {
  std::string Result{};
  CheckStatus Status{};
  std::string Rule{};  // "" when the result gives none
  std::string Reason{};
  int64_t Count = 0;  // findings in the group
  // The first few of them, as Evidence of a part: kernel lines or the
  // result's summary.
  std::vector<std::string> Examples{};
};

using TimePoint = std::chrono::system_clock::time_point;

struct DiagnosticRun {
  std::string ProductName{};
  std::string Version{};
  std::string Platform{};
  std::string ComputerName{};
  std::string Mode{};
  std::string ModeDisplayName{};
  std::string SessionCode{};
  std::string Customer{};
  std::string Technician{};
  TimePoint StartedLocal{};
  TimePoint FinishedLocal{};
  CheckStatus OverallStatus{};
  std::string ServiceConclusion{};
  std::vector<InventorySection> Inventory{};
  std::vector<DiagnosticResult> Results{};
  std::vector<DomainResult> Domains{};
  ValueMap Metadata{};
  // The machine's parts and the findings that point at them; written only
  // when there is any.
  std::vector<PartRecord> Parts{};
  std::vector<UnmappedFinding> Unmapped{};
};

struct SessionConfig {
  std::string Code{};
  std::string ScanType{};
  std::string DisplayName{};
  std::string CustomerName{};
  std::string TechnicianName{};
  bool UploadReports = true;
  std::string ClaimEndpoint{};
  std::string UploadEndpoint{};
  std::string StatusEndpoint{};
  int CPUStressMinutes = 0;
  int MemoryPressurePercent = 0;
  int DiskTestMB = 0;
  int GPUStressMinutes = 0;
  Value RawConfig{};  // null when the server sent none
};

struct Runner {
  SessionConfig Config;
  DiagnosticRun& RunData;
  RunLogger& Logger;
  APIClient& API;
  std::string OutputDir{};
  // The drive the system was started from ("/dev/sdb" or "sdb"), left out
  // of the drive checks; "" when none was named.
  std::string BootMedium{};
  // The output directory, held open for the whole run: files in it are made
  // and removed relative to it, never by path. -1: not held (tests).
  int OutputDirFd = -1;
  TimePoint Started{};
  int Progress = 0;
  // Set when the run must stop early (a signal); null: never stops early.
  const StopFlag* Stop = nullptr;
  // Where the running step publishes what it has done, for the live line on
  // a terminal; null: nothing shows it.
  ProgressSink* Live = nullptr;
};

// The result of a step that a stop signal cut short: `fixed`'s Category,
// Domain and Name, status "INCOMPLETE", Summary "The test was interrupted
// before it finished." and Reason "Interrupted by SIGINT." (the signal's
// name); whatever else `fixed` held is dropped, since a test that did not
// finish has no evidence to stand on.
DiagnosticResult interruptedResult(const DiagnosticResult& fixed,
                                   int signal_number);

// The result of a check that a stop cut short, judged on what it had found
// by then. Failure evidence stands: a "FAIL" or "WARNING" keeps its texts
// and Raw, with "Interrupted by SIGINT: stopped after <progress>." added to
// Reason and Details (`progress` says how far the check got, such as
// "2 of 5 drives"). Any other status becomes interruptedResult, keeping Raw
// and that line in Details. Either way StopJudged is set.
DiagnosticResult stoppedResult(DiagnosticResult found, int signal_number,
                               const std::string& progress);

using CheckFunction = std::function<DiagnosticResult(Runner&)>;

struct TestStep {
  std::string Name;
  CheckFunction Run;
};

struct categoryGroup {
  std::string Name;
  std::vector<DiagnosticResult> Results;
};

// The record forms written to raw-data.json, with the omit-when-empty rules
// of each field.
Value toValue(const DiagnosticResult& result);
Value toValue(const InventorySection& section);
Value toValue(const DomainResult& domain);
Value toValue(const PartRecord& part);
Value toValue(const DiagnosticRun& run);

}  // namespace quav
