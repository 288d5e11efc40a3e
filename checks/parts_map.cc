// Pointing hardware findings at the parts they name. Tested by
// tests/checks/parts_map_test.cc.
#include <algorithm>
#include <cctype>
#include <functional>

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

// How a name must stand in a line to name its part.
enum class Match {
  kWord,       // as a whole word: "ata1" in "ata1.00:"
  kPartition,  // a disk, also followed by a partition number: "sda" in "sda1"
  kWholeName,  // a USB or PCI name, which "." and "-" continue: "1-2" is
               // neither in "1-2.4" (a device behind hub 1-2) nor in
               // "1-2-port3"
};

bool continuesName(char c, Match match) {
  return isAlnum(c) || (match == Match::kWholeName && (c == '.' || c == '-'));
}

// True when `name` stands in `line` as `match` asks.
bool namedIn(std::string_view line, std::string_view name, Match match) {
  if (name.empty()) return false;
  for (size_t at = line.find(name); at != std::string_view::npos;
       at = line.find(name, at + 1)) {
    if (at > 0 && continuesName(line[at - 1], match)) continue;
    std::string_view rest = line.substr(at + name.size());
    if (match == Match::kPartition)
      rest.remove_prefix(partitionLength(name, rest));
    if (rest.empty() || !continuesName(rest[0], match)) return true;
  }
  return false;
}

Match matchFor(const PartRecord& part, bool own_name) {
  if (part.Kind == kUSBPart || part.Kind == kPCIePart) return Match::kWholeName;
  return own_name && part.Kind == kDrivePart ? Match::kPartition : Match::kWord;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

// True for a PCI address as the kernel writes it: "0000:00:1c.0".
bool isPCIAddress(std::string_view text) {
  if (text.size() != 12 || text[4] != ':' || text[7] != ':' || text[10] != '.')
    return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11})
    if (!isHex(text[i])) return false;
  return true;
}

// An AER "error received" line is printed by the root port that took the
// error message, and names the device the message came from: "pcieport
// 0000:00:1d.0: AER: Corrected error received: 0000:03:00.0" is about
// 0000:03:00.0, and about the port only when the port is that source.
// Older kernels give the source as a requester id in the port's domain
// ("id=00e5": bus 00, device 1c, function 5). Returns the source as the
// text to look for names in, or `line` for any other line (and for a
// source in neither form).
std::string_view aerSource(std::string_view line, std::string& decoded) {
  constexpr std::string_view kReceived = "error received: ";
  size_t at = line.find(kReceived);
  if (at == std::string_view::npos) return line;
  std::string_view source = line.substr(at + kReceived.size());
  source = source.substr(0, source.find_first_of(" \t,;"));
  if (isPCIAddress(source)) return source;
  std::string_view id = source.substr(std::min<size_t>(3, source.size()));
  if (!source.starts_with("id=") || id.size() != 4 ||
      !std::all_of(id.begin(), id.end(), isHex))
    return line;
  unsigned value = std::stoul(std::string(id), nullptr, 16);
  // The port's own address, before the message: its domain.
  std::string_view domain = "0000";
  std::string_view before = line.substr(0, at);
  for (size_t start = before.find_first_of("0123456789abcdefABCDEF");
       start != std::string_view::npos && start + 12 <= before.size();
       start = before.find_first_of("0123456789abcdefABCDEF", start + 1))
    if (isPCIAddress(before.substr(start, 12))) {
      domain = before.substr(start, 4);
      break;
    }
  decoded =
      strprintf("%.*s:%02x:%02x.%x", static_cast<int>(domain.size()),
                domain.data(), value >> 8, (value >> 3) & 0x1f, value & 7);
  return decoded;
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
    if (name == edac_row || namedIn(line, name, matchFor(part, false)))
      return true;
  // A memory module's own name is the firmware's slot text, which the
  // kernel's lines never carry.
  if (part.Kind == kMemoryPart) return false;
  return namedIn(line, part.Name, matchFor(part, true));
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

// Calls `each` with every text of a list, without copying the texts: a
// log storm's lists hold millions.
void forEachText(const Value* value,
                 const std::function<void(std::string_view)>& each) {
  if (value == nullptr) return;
  if (value->isTexts()) {
    for (std::string_view text : value->asTexts()) each(text);
    return;
  }
  for (const Value& item : value->asList()) each(item.asString());
}

// `text` cut to kExampleBytes at a character boundary, an ellipsis marking
// the cut.
std::string exampleOf(std::string_view text) {
  if (text.size() <= kExampleBytes) return std::string(text);
  size_t end = kExampleBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

// Adds `text` to `examples` while they are fewer than kPartExamples and it
// is not among them.
void addExample(std::vector<std::string>& examples, std::string_view text) {
  if (examples.size() >= kPartExamples || text.empty()) return;
  std::string example = exampleOf(text);
  if (std::find(examples.begin(), examples.end(), example) == examples.end())
    examples.push_back(std::move(example));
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

  // A kernel line graded by `rule` ("" when the review names none): every
  // part it names, or the group of unplaced findings it belongs to.
  void kernelLine(std::string_view line, const CheckStatus& status,
                  std::string_view rule) {
    std::vector<size_t> named = partsNamedBy(line, out_.Parts);
    for (size_t i : named) point(out_.Parts[i], status, line);
    if (!named.empty()) return;
    unmapped(status, line,
             looksLikeMemory(line)
                 ? "The kernel did not tie this error to a memory module "
                   "(no EDAC label or place); a module is never guessed "
                   "from an address."
                 : "The line names no device found on this machine.",
             rule);
  }

  // Counts `line` in its group (this result, `status`, `rule`, `reason`).
  void unmapped(const CheckStatus& status, std::string_view line,
                const std::string& reason, std::string_view rule = "") {
    said_ = true;
    std::string key = status + '\n' + std::string(rule) + '\n' + reason;
    auto [group, added] = groups_.try_emplace(key, out_.Unmapped.size());
    if (added)
      out_.Unmapped.push_back({.Result = result_.Name,
                               .Status = status,
                               .Rule = std::string(rule),
                               .Reason = reason});
    UnmappedFinding& found = out_.Unmapped[group->second];
    ++found.Count;
    addExample(found.Examples, line);
  }

 private:
  void point(PartRecord& part, const CheckStatus& status,
             std::string_view evidence) {
    said_ = true;
    if (std::find(part.Results.begin(), part.Results.end(), result_.Name) ==
        part.Results.end())
      part.Results.push_back(result_.Name);
    if (part.Status != kFail) part.Status = status;
    ++part.FindingCount;
    addExample(part.Evidence, evidence);
  }

  const DiagnosticResult& result_;
  PartFindings& out_;
  bool said_ = false;  // pointed at a part, or said why not
  // This result's groups of unplaced findings: index in out_.Unmapped by
  // status, rule and reason.
  std::map<std::string, size_t> groups_{};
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

// The lines of one text list, read in order without copying.
class TextCursor {
 public:
  explicit TextCursor(const Value* value) {
    if (value == nullptr) return;
    if (value->isTexts()) {
      for (std::string_view text : value->asTexts()) texts_.push_back(text);
    } else {
      for (const Value& item : value->asList())
        texts_.push_back(item.asString());
    }
  }
  // True, and steps past it, when the next text is `line`.
  bool take(std::string_view line) {
    if (next_ >= texts_.size() || texts_[next_] != line) return false;
    ++next_;
    return true;
  }

 private:
  std::vector<std::string_view> texts_;
  size_t next_ = 0;
};

// The review lists its assessed lines in log order, its failures and
// warnings in the same order, and under "rules" each rule's name with the
// lines it graded, again in that order. One walk over the assessed lines,
// with a cursor in every list, finds each line's status and rule without an
// index of millions of lines. A review without those lists (an older run)
// gives its failures and warnings with no rule.
void pointKernel(const DiagnosticResult& result, Pointer& pointer) {
  const Value* assessed = rawOf(result, "assessed_lines");
  const Value* rules = rawOf(result, "rules");
  if (assessed == nullptr || rules == nullptr || !rules->isMap()) {
    const std::pair<const char*, CheckStatus> lists[] = {
        {"failures", kFail}, {"warnings", kWarning}};
    for (const auto& list : lists)
      forEachText(rawOf(result, list.first), [&](std::string_view line) {
        pointer.kernelLine(line, list.second, "");
      });
    return;
  }
  TextCursor failures(rawOf(result, "failures"));
  TextCursor warnings(rawOf(result, "warnings"));
  std::vector<std::pair<std::string_view, TextCursor>> by_rule;
  for (const auto& [name, lines] : rules->asMap())
    by_rule.emplace_back(name, TextCursor(&lines));
  forEachText(assessed, [&](std::string_view line) {
    std::string_view rule;
    for (auto& [name, cursor] : by_rule)
      if (cursor.take(line)) {
        rule = name;
        break;
      }
    if (failures.take(line))
      pointer.kernelLine(line, kFail, rule);
    else if (warnings.take(line))
      pointer.kernelLine(line, kWarning, rule);
  });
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
  std::string decoded;
  line = aerSource(line, decoded);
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
