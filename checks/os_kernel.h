// Kernel hardware-event review: reads the kernel log of the current boot,
// picks out lines that look like hardware, storage, PCIe, USB, filesystem or
// GPU trouble and grades them. The first review of a run keeps its matching
// lines as a baseline, so a later review blames the workloads in between
// only for what is new.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "probe/command.h"
#include "probe/shared_texts.h"

namespace quav {

// The Metadata key holding the first review's matching lines.
inline constexpr char kKernelEventBaselineKey[] = "kernel_event_baseline";
// Set instead of the baseline when the first review's log was cut short
// (time limit, stop or size cap): why no baseline was kept. A later review
// then cannot tell new lines from old and says INCOMPLETE.
inline constexpr char kKernelEventBaselineMissingKey[] =
    "kernel_event_baseline_missing";

// The eleven hardware-event patterns in the order they are tried, each with
// its "(?i)" prefix (RE2 syntax; "\b" is a word boundary).
const std::vector<std::string>& kernelEventPatterns();

// Returns the kernel log: "journalctl -k -b --no-pager -o short-iso" when it
// is on PATH and prints a log line (whatever its exit status), else
// "dmesg --time-format iso" as it ran; else a result with exit code -1, no
// output and the standard error "Neither journalctl nor dmesg was
// available.". Output of nothing but blank lines and "-- ... --" markers
// ("-- No entries --") holds no log line. When journalctl ran and was passed
// over, its record is stored in `empty_journal` if given.
CommandResult kernelLog(const StopFlag* stop = nullptr,
                        CommandResult* empty_journal = nullptr);

// Returns the trimmed lines of `text` that match a hardware-event pattern
// and are not one of the known benign start-up or mount-option forms, each
// distinct text once, in log order, copied into one shared buffer that
// every list made from them refers to. Linear in the length of `text`.
SharedTexts relevantKernelLines(std::string_view text);

struct KernelClassification {
  CheckStatus Status = kPass;  // "PASS", "WARNING" or "FAIL"
  SharedTexts Failures{};      // lines with a severity marker
  SharedTexts Warnings{};      // every other line
};

// Grades matching lines: a line whose lower-cased text holds "uncorrected",
// "fatal", "filesystem corruption", "ext4-fs error", "xfs corruption",
// "buffer i/o error" or "blk_update_request" is severe ("FAIL"), any other
// line a warning ("WARNING"); no line gives "PASS". Both lists share the
// buffer of `lines`.
KernelClassification classifyKernelLines(const SharedTexts& lines);

// Judges one kernel log against the baseline in `metadata`, storing the
// baseline there when this is the first review that could read the log.
// The baseline and the line lists in Raw share one copy of the matching
// lines. DurationSeconds is left at zero. A log holding no log line is
// unreadable. `empty_journal`, the journalctl record passed over for `log`,
// is kept in Raw under "journal_command".
DiagnosticResult judgeKernelEvents(
    const CommandResult& log, ValueMap& metadata,
    const CommandResult* empty_journal = nullptr);

// The check: reads the log and judges it against RunData.Metadata.
DiagnosticResult testKernelHardwareEvents(Runner& runner);

}  // namespace quav
