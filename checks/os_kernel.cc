// Kernel hardware-event review. Tested by tests/checks/os_kernel_test.cc.
#include "checks/os_kernel.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>

#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kFirstName[] = "Kernel hardware-event review";
constexpr char kLaterName[] = "Post-workload kernel hardware-event review";
constexpr size_t kDetailLimit = 20;

// The hardware-event patterns, in the order they are tried. In the i915
// alternative "hang" must begin a word: "vgaarb: changed VGA decodes" is the
// VGA arbiter at every boot, not a GPU hang ("GPU HANG" and "hangcheck"
// still match).
constexpr const char* kEventPatterns[] = {
    R"((?i)hardware error)",
    R"((?i)machine check)",
    R"((?i)\bmce\b)",
    R"((?i)\bedac\b)",
    R"((?i)pcie.*(aer|error))",
    R"((?i)aer:.*(error|corrected|uncorrected))",
    R"((?i)(blk_update_request|buffer i/o error|end_request: i/o error))",
    R"((?i)(nvme|ata|scsi|sd ).*(error|failed|timeout|reset))",
    R"((?i)(ext4-fs|xfs|btrfs).*(error|corrupt|abort))",
    R"((?i)(gpu hang|nvrm: xid|amdgpu.*(error|timeout|reset)|i915.*(error|\bhang|reset)))",
    R"((?i)usb.*(unable to enumerate|device descriptor read.*error|over-current))",
};

// Lines that only announce a facility, echo the boot options ("mce=off",
// "pci=noaer") or list mount options, which healthy machines log at every
// boot. The first group of each form is the benign
// part; a line stays an event when what is left of it without that part
// still matches a pattern or reports trouble.
constexpr const char* kBenignForms[] = {
    R"((?i)\b(mce: cpu supports \d+ mce banks))",
    R"((?i)\b(mce: in-kernel mce decoding enabled\.?))",
    R"((?i)\b(mce: bind virq for dom0 logging))",
    R"((?i)\b(edac mc: ver: \S+))",
    R"((?i)\b(aer: enabled with irq \d+))",
    R"((?i)\b(_osc: os now controls \[[^\]]*\]))",
    R"((?i)\b(?:ext4-fs|xfs|btrfs)\b.*\b(opts: \S*))",
    R"((?i)\b((?:kernel )?command line: .*))",
};
constexpr char kTroubleWords[] = "(?i)error|fail|fatal|corrupt|timeout";

// XFS names the cause when it shuts a filesystem down ("Metadata I/O Error
// (0x4) detected at ...  Shutting down filesystem."); from then on every
// read and write of it fails, while statfs and the mount table look fine.
// btrfs logs its error counters and failed checksums as "BTRFS error".
constexpr const char* kSeverityMarkers[] = {"uncorrected",
                                            "fatal",
                                            "filesystem corruption",
                                            "ext4-fs error",
                                            "xfs corruption",
                                            "buffer i/o error",
                                            "blk_update_request",
                                            "shutting down filesystem",
                                            "corruption of in-memory data",
                                            "log i/o error",
                                            "btrfs error"};

// Kernel text is bytes, not necessarily UTF-8: Latin-1 lets "." match any
// byte but the line feed, and RE2 keeps every search linear.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return options;
}

// One alternation of `patterns`, so a single pass tries them all.
template <size_t N>
std::string alternation(const char* const (&patterns)[N]) {
  std::vector<std::string> parts;
  for (const char* pattern : patterns)
    parts.push_back("(?:" + std::string(pattern) + ")");
  return join(parts, "|");
}

struct KernelPatterns {
  KernelPatterns() {
    for (const char* form : kBenignForms)
      benign.push_back(std::make_unique<RE2>(form, patternOptions()));
  }
  RE2 events{alternation(kEventPatterns), patternOptions()};
  RE2 any_benign{alternation(kBenignForms), patternOptions()};
  RE2 trouble{kTroubleWords, patternOptions()};
  std::vector<std::unique_ptr<RE2>> benign;
};

// Compiled once per process.
const KernelPatterns& kernelPatterns() {
  static const KernelPatterns patterns;
  return patterns;
}

re2::StringPiece piece(std::string_view text) {
  return re2::StringPiece(text.data(), text.size());
}

// True when `line` is only a benign form: with each benign part cut out,
// nothing that matches a pattern or reports trouble is left.
bool isBenign(std::string_view line) {
  const KernelPatterns& p = kernelPatterns();
  if (!RE2::PartialMatch(piece(line), p.any_benign)) return false;
  std::string rest(line);
  for (const auto& form : p.benign) {
    re2::StringPiece part;
    if (!RE2::PartialMatch(rest, *form, &part)) continue;
    size_t at = static_cast<size_t>(part.data() - rest.data());
    rest.replace(at, part.size(), " ");
  }
  return !RE2::PartialMatch(rest, p.events) &&
         !RE2::PartialMatch(rest, p.trouble);
}

DiagnosticResult kernelResult(const char* name, CheckStatus status,
                              std::string summary) {
  return {.Category = "Linux",
          .Domain = kLinuxIntegrity,
          .Name = name,
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// A set of texts kept as positions in a list that lives elsewhere (anything
// with size() and [] giving a text), in an open-addressed table: a few bytes
// a line where a node-based set takes about fifty, which counts when a
// failing disk logs millions of distinct lines.
template <typename Texts>
class TextIndexSet {
 public:
  explicit TextIndexSet(const Texts& texts) : texts_(texts) {}

  bool contains(std::string_view text) const {
    return !slots_.empty() && slots_[slotFor(text)] != kEmpty;
  }
  // Adds the text at `index`; a text already there keeps its position.
  void add(size_t index) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t& slot = slots_[slotFor(texts_[index])];
    if (slot != kEmpty) return;
    slot = index;
    ++count_;
  }

 private:
  static constexpr size_t kEmpty = static_cast<size_t>(-1);

  // The slot holding `text`, or the empty slot where it would go.
  size_t slotFor(std::string_view text) const {
    size_t mask = slots_.size() - 1;
    size_t hash = std::hash<std::string_view>()(text);
    size_t i = hash & mask;
    while (slots_[i] != kEmpty && texts_[slots_[i]] != text) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<size_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), kEmpty);
    for (size_t index : old)
      if (index != kEmpty) slots_[slotFor(texts_[index])] = index;
  }

  const Texts& texts_;
  std::vector<size_t> slots_;
  size_t count_ = 0;
};

// Lists in Raw and the baseline are null when empty.
Value listOrNull(const SharedTexts& lines) {
  return lines.empty() ? Value() : Value(lines);
}

SharedTexts newSinceBaseline(const SharedTexts& lines, const Value& baseline) {
  const SharedTexts& known = baseline.asTexts();
  TextIndexSet<SharedTexts> set(known);
  for (size_t i = 0; i < known.size(); ++i) set.add(i);
  return lines.filter(
      [&set](std::string_view line) { return !set.contains(line); });
}

bool isSevere(std::string_view line) {
  std::string lower = toLower(line);
  return std::any_of(std::begin(kSeverityMarkers), std::end(kSeverityMarkers),
                     [&lower](const char* marker) {
                       return lower.find(marker) != std::string::npos;
                     });
}

DiagnosticResult gradedResult(bool later, const KernelClassification& graded) {
  const char* name = later ? kLaterName : kFirstName;
  if (graded.Status == kFail) {
    DiagnosticResult result = kernelResult(
        name, kFail,
        strprintf("%zu kernel message(s) indicate a confirmed or severe "
                  "hardware/filesystem error.",
                  graded.Failures.size()));
    result.Reason =
        "The kernel logged fatal, uncorrected, I/O, or filesystem-corruption "
        "evidence.";
    result.Recommended =
        "Protect customer data and investigate the named component before "
        "returning the system to service.";
    return result;
  }
  if (graded.Status == kWarning) {
    DiagnosticResult result = kernelResult(
        name, kWarning,
        strprintf("%zu kernel message(s) require hardware context review.",
                  graded.Warnings.size()));
    result.Reason =
        "The kernel logged corrected, reset, timeout, or other potentially "
        "hardware-related messages.";
    result.Recommended =
        "Review the named devices and determine whether the messages are "
        "current, repeated, and reproducible.";
    return result;
  }
  return later
             ? kernelResult(name, kPass,
                            "No new matching kernel hardware events occurred "
                            "during the diagnostic workloads.")
             : kernelResult(name, kPass,
                            "No matching kernel hardware, storage, PCIe, USB, "
                            "filesystem, or GPU error messages were found.");
}

// Why a log cut short is incomplete.
std::string cutLogReason(const CommandResult& log) {
  return log.TimedOut && !log.Stopped
             ? "The kernel log could not be read completely within the time "
               "limit."
             : cutShortReason(log);
}

// A log cut short leaves matching lines that are really there, so WARNING
// and FAIL stand; an absence of lines proves nothing, so PASS does not. A
// WARNING says that the missing part might have held a severe line.
void judgeCutLog(const CommandResult& log, DiagnosticResult& result) {
  if (!outputCutShort(log) || result.Status == kFail) return;
  std::string why = cutLogReason(log);
  if (result.Status == kWarning) {
    result.Reason += " " + why;
    return;
  }
  result.Status = kIncomplete;
  result.Summary = "Kernel messages could not be reviewed completely.";
  result.Reason = why;
}

std::vector<std::string> detailLines(const SharedTexts& lines) {
  size_t listed = std::min(lines.size(), kDetailLimit);
  std::vector<std::string> details(lines.begin(), lines.begin() + listed);
  if (lines.size() > kDetailLimit)
    details.push_back(
        strprintf("%zu additional matching line(s) retained in raw data.",
                  lines.size() - kDetailLimit));
  return details;
}

// A later review whose first review kept no baseline: what is new since
// then cannot be told, so warning lines are blamed on nothing. A severe line
// is severe whenever it was logged, so every matching line is graded as a
// first review would.
DiagnosticResult withoutBaseline(const CommandResult& log,
                                 const SharedTexts& matching,
                                 const std::string& why) {
  KernelClassification graded = classifyKernelLines(matching);
  DiagnosticResult result;
  if (graded.Status == kFail) {
    result = gradedResult(true, graded);
    result.Reason +=
        " Earlier and new messages could not be told apart: " + why;
  } else {
    result = kernelResult(kLaterName, kIncomplete,
                          "Kernel messages could not be compared with the "
                          "first review.");
    result.Reason =
        "The first review kept no baseline of earlier messages: " + why;
  }
  result.Details = detailLines(matching);
  result.Raw = {{"command", log.Command},
                {"all_matching_lines", listOrNull(matching)},
                {"baseline_missing", why}};
  if (graded.Status == kFail) {
    result.Raw["assessed_lines"] = listOrNull(matching);
    result.Raw["failures"] = listOrNull(graded.Failures);
    result.Raw["warnings"] = listOrNull(graded.Warnings);
  }
  return result;
}

// True when `text` holds a log line: something other than blank lines and
// journalctl's "-- No entries --" or "-- Boot ... --" marker lines.
bool holdsLogLine(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    bool marker =
        line.size() >= 4 && line.starts_with("--") && line.ends_with("--");
    if (!line.empty() && !marker) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& kernelEventPatterns() {
  static const std::vector<std::string> patterns(std::begin(kEventPatterns),
                                                 std::end(kEventPatterns));
  return patterns;
}


CommandResult kernelLog(const StopFlag* stop, CommandResult* empty_journal) {
  if (!lookPath("journalctl").empty()) {
    CommandResult journal = runCommand(
        60s, "journalctl", {"-k", "-b", "--no-pager", "-o", "short-iso"}, stop);
    // An error status or a time-out still leaves usable output. Without a
    // journal for this boot journalctl prints "-- No entries --" and exits
    // 0: marker lines alone say nothing about the kernel, so dmesg is asked.
    if (holdsLogLine(journal.Stdout)) return journal;
    if (empty_journal) *empty_journal = std::move(journal);
  }
  if (!lookPath("dmesg").empty())
    return runCommand(30s, "dmesg", {"--time-format", "iso"}, stop);
  return {.ExitCode = -1,
          .Stderr = "Neither journalctl nor dmesg was available."};
}

SharedTexts relevantKernelLines(std::string_view text) {
  const RE2& events = kernelPatterns().events;
  std::vector<std::string_view> lines;
  TextIndexSet<std::vector<std::string_view>> taken(lines);
  re2::StringPiece input = piece(text);
  re2::StringPiece found;
  size_t position = 0;
  // One search over the whole text jumps to the next line holding a match
  // ("." never crosses a line feed), so ordinary lines cost no call of their
  // own. A match never starts or ends in white space, and the edges of a
  // trimmed line are word boundaries like the blanks around it, so the
  // trimmed line matches exactly when the raw one does.
  while (position < text.size() && events.Match(input, position, text.size(),
                                                RE2::UNANCHORED, &found, 1)) {
    size_t at = static_cast<size_t>(found.data() - text.data());
    size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpace(text.substr(start, end - start));
    if (!isBenign(line) && !taken.contains(line)) {
      lines.push_back(line);
      taken.add(lines.size() - 1);
    }
    position = end + 1;
  }
  return SharedTexts(lines);
}

KernelClassification classifyKernelLines(const SharedTexts& lines) {
  std::vector<bool> severe;
  severe.reserve(lines.size());
  for (std::string_view line : lines) severe.push_back(isSevere(line));
  size_t failures = 0, warnings = 0;
  KernelClassification graded{
      .Failures =
          lines.filter([&](std::string_view) { return severe[failures++]; }),
      .Warnings =
          lines.filter([&](std::string_view) { return !severe[warnings++]; })};
  graded.Status = !graded.Failures.empty()   ? kFail
                  : !graded.Warnings.empty() ? kWarning
                                             : kPass;
  return graded;
}

DiagnosticResult judgeKernelEvents(const CommandResult& log,
                                   ValueMap& metadata,
                                   const CommandResult* empty_journal) {
  if (!holdsLogLine(log.Stdout)) {
    DiagnosticResult result = kernelResult(
        kFirstName, kIncomplete, "Kernel messages could not be reviewed.");
    result.Reason =
        firstString({log.Stderr, "No kernel log output was available."});
    result.Raw = {{"command", toValue(log)}};
    if (empty_journal)
      result.Raw["journal_command"] = toValue(*empty_journal);
    return result;
  }
  SharedTexts matching = relevantKernelLines(log.Stdout);
  auto baseline = metadata.find(kKernelEventBaselineKey);
  // An empty baseline is stored as null and still counts as one.
  bool later = baseline != metadata.end() &&
               (baseline->second.isTexts() || baseline->second.isNull());
  auto missing = metadata.find(kKernelEventBaselineMissingKey);
  if (!later && missing != metadata.end()) {
    DiagnosticResult result =
        withoutBaseline(log, matching, missing->second.asString());
    if (empty_journal)
      result.Raw["journal_command"] = toValue(*empty_journal);
    return result;
  }
  SharedTexts assessed =
      later ? newSinceBaseline(matching, baseline->second) : matching;
  // A log cut short would leave the later review blaming the workloads for
  // the older lines it lacked; it is kept as no baseline, and why.
  if (!later && outputCutShort(log))
    metadata[kKernelEventBaselineMissingKey] = cutLogReason(log);
  else if (!later)
    metadata[kKernelEventBaselineKey] = listOrNull(matching);

  KernelClassification graded = classifyKernelLines(assessed);
  DiagnosticResult result = gradedResult(later, graded);
  judgeCutLog(log, result);
  result.Details = detailLines(assessed);
  result.Raw = {{"command", log.Command},
                {"all_matching_lines", listOrNull(matching)},
                {"assessed_lines", listOrNull(assessed)},
                {"failures", listOrNull(graded.Failures)},
                {"warnings", listOrNull(graded.Warnings)}};
  // Why the journal was passed over for dmesg.
  if (empty_journal)
    result.Raw["journal_command"] = toValue(*empty_journal);
  return result;
}

DiagnosticResult testKernelHardwareEvents(Runner& runner) {
  Clock::time_point start = Clock::now();
  CommandResult empty_journal;
  CommandResult log = kernelLog(runner.Stop, &empty_journal);
  DiagnosticResult result = judgeKernelEvents(
      log, runner.RunData.Metadata,
      empty_journal.Command.empty() ? nullptr : &empty_journal);
  result.DurationSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  // Lines read before a stop stand.
  if (stopRequested(runner.Stop))
    result = stoppedResult(std::move(result), runner.Stop->signalNumber(),
                           "reading part of the kernel log");
  return result;
}

}  // namespace quav
