// Pointing hardware findings at the parts they name. Tested by
// tests/checks/parts_map_test.cc.
#include <algorithm>
#include <cctype>

#include "checks/parts.h"
#include "checks/thermals.h"
#include "probe/text.h"

namespace quav {
namespace {

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)); }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

// Where a partition number ends after a disk name in `rest`: "1" after
// "sda", "p2" after "nvme0n1"; 0 when `rest` holds none.
size_t partitionLength(std::string_view name, std::string_view rest) {
  size_t i = 0;
  if (!name.empty() && isDigit(name.back())) {
    if (rest.empty() || rest[0] != 'p') return 0;
    i = 1;
  }
  size_t digits = i;
  while (digits < rest.size() && isDigit(rest[digits])) ++digits;
  return digits > i ? digits : 0;
}

// True when `name` stands in `line` as a whole word, or, with `partition`,
// followed by a partition number.
bool namedIn(std::string_view line, std::string_view name, bool partition) {
  if (name.empty()) return false;
  for (size_t at = line.find(name); at != std::string_view::npos;
       at = line.find(name, at + 1)) {
    if (at > 0 && isAlnum(line[at - 1])) continue;
    std::string_view rest = line.substr(at + name.size());
    if (partition) rest.remove_prefix(partitionLength(name, rest));
    if (rest.empty() || !isAlnum(rest[0])) return true;
  }
  return false;
}

// The number after `key` in `text` ("csrow:1" gives "1"); "" when absent.
std::string numberAfter(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return "";
  size_t start = at + key.size(), end = start;
  while (end < text.size() && isDigit(text[end])) ++end;
  return std::string(text.substr(start, end - start));
}

// "mc0/csrow1/ch0" for an EDAC line that gives the place but no label
// ("EDAC MC0: 1 CE ... (csrow:1 channel:0 ...)"); "" otherwise.
std::string edacRowOf(std::string_view line) {
  std::string lower = toLower(line);
  std::string mc = numberAfter(lower, "edac mc");
  std::string row = numberAfter(lower, "csrow:");
  std::string channel = numberAfter(lower, "channel:");
  if (mc.empty() || row.empty() || channel.empty()) return "";
  return "mc" + mc + "/csrow" + row + "/ch" + channel;
}

bool namesPart(std::string_view line, const std::string& edac_row,
               const PartRecord& part) {
  if (part.Kind == kSensorPart || part.Kind == kBatteryPart) return false;
  for (const std::string& name : part.KernelNames)
    if (name == edac_row || namedIn(line, name, false)) return true;
  // A memory module's own name is the firmware's slot text, which the
  // kernel's lines never carry.
  if (part.Kind == kMemoryPart) return false;
  return namedIn(line, part.Name, part.Kind == kDrivePart);
}

bool looksLikeMemory(std::string_view line) {
  std::string lower = toLower(line);
  for (const char* word :
       {"mce", "machine check", "hardware error", "edac", "memory"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool isKernelReview(const DiagnosticResult& result) {
  return toLower(result.Name).find("kernel hardware-event review") !=
         std::string::npos;
}

bool isAboutHardware(const DiagnosticResult& result) {
  return result.Domain == kHardwareFunctional ||
         result.Domain == kBurnInStability || isKernelReview(result) ||
         result.Name == "Power and battery status";
}

const Value* rawOf(const DiagnosticResult& result, const char* key) {
  auto found = result.Raw.find(key);
  return found == result.Raw.end() ? nullptr : &found->second;
}

std::vector<std::string> textsOf(const Value* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->isTexts()) {
    for (std::string_view text : value->asTexts()) out.emplace_back(text);
    return out;
  }
  for (const Value& item : value->asList()) out.push_back(item.asString());
  return out;
}

std::string textOf(const Value& record, const char* key) {
  const Value* found = record.find(key);
  return found == nullptr ? "" : found->asString();
}

// Collects what one result points at.
class Pointer {
 public:
  Pointer(const DiagnosticResult& result, PartFindings& out)
      : result_(result), out_(out) {}

  // Points the finding `evidence` at every part of `kind` named `name`
  // (any kind when `kind` is empty); false when none is.
  bool byName(const std::string& kind, const std::string& name,
              const CheckStatus& status, const std::string& evidence) {
    bool found = false;
    for (PartRecord& part : out_.Parts) {
      if ((!kind.empty() && part.Kind != kind) || part.Name != name) continue;
      point(part, status, evidence);
      found = true;
    }
    return found;
  }

  // True once the result pointed at a part or said why it could not.
  bool said() const { return said_; }

  // A kernel line: every part it names, or an unmapped entry saying why.
  void kernelLine(const std::string& line, const CheckStatus& status) {
    std::vector<size_t> named = partsNamedBy(line, out_.Parts);
    for (size_t i : named) point(out_.Parts[i], status, line);
    if (!named.empty()) return;
    unmapped(status, line,
             looksLikeMemory(line)
                 ? "The kernel did not tie this error to a memory module "
                   "(no EDAC label or place); a module is never guessed "
                   "from an address."
                 : "The line names no device found on this machine.");
  }

  void unmapped(const CheckStatus& status, const std::string& line,
                const std::string& reason) {
    said_ = true;
    out_.Unmapped.push_back({.Result = result_.Name,
                             .Status = status,
                             .Line = line,
                             .Reason = reason});
  }

 private:
  void point(PartRecord& part, const CheckStatus& status,
             const std::string& evidence) {
    said_ = true;
    if (std::find(part.Results.begin(), part.Results.end(), result_.Name) ==
        part.Results.end())
      part.Results.push_back(result_.Name);
    if (part.Status != kFail) part.Status = status;
    if (!evidence.empty() &&
        std::find(part.Evidence.begin(), part.Evidence.end(), evidence) ==
            part.Evidence.end())
      part.Evidence.push_back(evidence);
  }

  const DiagnosticResult& result_;
  PartFindings& out_;
  bool said_ = false;  // pointed at a part, or said why not
};

std::string deviceName(const std::string& path) {
  return path.starts_with("/dev/") ? path.substr(5) : path;
}

CommandResult commandOf(const Value& record) {
  const Value* code = record.find("exit_code");
  const Value* timed_out = record.find("timed_out");
  const Value* truncated = record.find("stdout_truncated");
  const Value* stopped = record.find("stopped");
  return {.ExitCode = code ? static_cast<int>(code->asInt()) : -1,
          .Stdout = textOf(record, "stdout"),
          .Stderr = textOf(record, "stderr"),
          .TimedOut = timed_out && timed_out->asBool(),
          .StdoutTruncated = truncated && truncated->asBool(),
          .Stopped = stopped && stopped->asBool()};
}

// The drives whose own health record failed.
void pointSMART(const DiagnosticResult& result, Pointer& pointer) {
  for (const auto& [path, record] : result.Raw) {
    BlockDevice device{.Name = deviceName(path), .Path = path};
    SmartVerdict verdict = judgeSmartDrive(device, commandOf(record));
    if (verdict.Health != DriveHealth::kFailed) continue;
    if (!pointer.byName(kDrivePart, device.Name, result.Status, verdict.Detail))
      pointer.unmapped(result.Status, verdict.Detail,
                       "No drive of this machine has that device name.");
  }
}

// The drives whose sample reads failed.
void pointReads(const DiagnosticResult& result, Pointer& pointer) {
  const Value* drives = rawOf(result, "drives");
  if (drives == nullptr) return;
  for (const Value& drive : drives->asList()) {
    const Value* errors = drive.find("read_errors");
    if (errors == nullptr || errors->asInt() <= 0) continue;
    std::string path = textOf(drive, "device");
    std::string line =
        path + strprintf(": %lld failed or short read(s)",
                         static_cast<long long>(errors->asInt()));
    if (!pointer.byName(kDrivePart, deviceName(path), result.Status, line))
      pointer.unmapped(result.Status, line,
                       "No drive of this machine has that device name.");
  }
}

void pointKernel(const DiagnosticResult& result, Pointer& pointer) {
  for (const std::string& line : textsOf(rawOf(result, "failures")))
    pointer.kernelLine(line, kFail);
  for (const std::string& line : textsOf(rawOf(result, "warnings")))
    pointer.kernelLine(line, kWarning);
}

// USB devices the kernel left unauthorised.
void pointUSB(const DiagnosticResult& result, Pointer& pointer) {
  const Value* devices = rawOf(result, "devices");
  if (devices == nullptr) return;
  for (const Value& row : devices->asList()) {
    const ValueList& cells = row.asList();
    if (cells.size() < 7 || cells[6].asString() != "0") continue;
    pointer.byName(kUSBPart, cells[0].asString(), result.Status,
                   "USB " + cells[0].asString() + ": not authorized");
  }
}

// Sensors at or above the review threshold, by their hwmon name.
void pointSensors(const DiagnosticResult& result, Pointer& pointer) {
  const Value* sensors = rawOf(result, "sensors");
  if (sensors == nullptr) return;
  for (const Value& sensor : sensors->asList()) {
    const Value* celsius = sensor.find("celsius");
    if (celsius == nullptr || celsius->asDouble() < kReviewCelsius) continue;
    std::string source = textOf(sensor, "source");
    std::string line = source + " / " + textOf(sensor, "name") +
                       strprintf(": %.1f \u00b0C", celsius->asDouble());
    if (!pointer.byName(kSensorPart, source, result.Status, line))
      pointer.unmapped(result.Status, line,
                       "The kernel gives no device for this sensor (a "
                       "thermal zone of the firmware).");
  }
}

void pointBatteries(const DiagnosticResult& result, Pointer& pointer,
                    const std::vector<PartRecord>& parts) {
  bool any = false;
  for (const PartRecord& part : parts)
    if (part.Kind == kBatteryPart)
      any = pointer.byName(kBatteryPart, part.Name, result.Status,
                           result.Summary) ||
            any;
  if (!any)
    pointer.unmapped(result.Status, result.Summary,
                     "The kernel lists no battery to name.");
}

// Why a finding of `result` names no single part.
std::string noPartReason(const DiagnosticResult& result) {
  if (result.Category == "Memory")
    return "A memory test error gives an address in this program's memory, "
           "not a module; test the modules one at a time to find it.";
  if (result.Name == "Disk write/read/hash verification")
    return "The test writes through the file system of the output "
           "directory; the kernel review names the drive when the kernel "
           "reported one.";
  return "This result names no single replaceable device.";
}

// Points one attention result at its parts, or says why it names none.
void pointResult(const DiagnosticResult& result, PartFindings& out) {
  Pointer pointer(result, out);
  if (isKernelReview(result))
    pointKernel(result, pointer);
  else if (result.Name == "SMART and native drive health")
    pointSMART(result, pointer);
  else if (result.Name == "Non-destructive physical-drive read sampling")
    pointReads(result, pointer);
  else if (result.Name == "USB device status")
    pointUSB(result, pointer);
  else if (result.Name == "Temperature sensor status")
    pointSensors(result, pointer);
  else if (result.Name == "Power and battery status")
    pointBatteries(result, pointer, out.Parts);
  if (!pointer.said())
    pointer.unmapped(result.Status, result.Summary, noPartReason(result));
}

}  // namespace

std::vector<size_t> partsNamedBy(std::string_view line,
                                 const std::vector<PartRecord>& parts) {
  std::string edac_row = edacRowOf(line);
  std::vector<size_t> named;
  for (size_t i = 0; i < parts.size(); ++i)
    if (namesPart(line, edac_row, parts[i])) named.push_back(i);
  return named;
}

PartFindings mapFindings(std::vector<PartRecord> parts,
                         const std::vector<DiagnosticResult>& results) {
  PartFindings out{.Parts = std::move(parts)};
  for (const DiagnosticResult& result : results)
    if ((result.Status == kFail || result.Status == kWarning) &&
        isAboutHardware(result))
      pointResult(result, out);
  return out;
}

void identifyParts(DiagnosticRun& run) {
  PartFindings found = mapFindings(readParts(run), run.Results);
  run.Parts = std::move(found.Parts);
  run.Unmapped = std::move(found.Unmapped);
}

}  // namespace quav
