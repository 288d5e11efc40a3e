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

// The hardware-event patterns in the order they are tried, each with its
// "(?i)" prefix (RE2 syntax, and grep -E syntax after the prefix; "\b" is a
// word boundary): the eleven base patterns made precise, then the wordings
// they missed.
const std::vector<std::string>& kernelEventPatterns();

// Devices whose kernel lines are not this PC's own hardware, each as the
// keys a line may name it by: "blk:sdb" (its partitions count as the
// drive), "host:6" (a SCSI host, also as the address "6:0:0:0"), "ata:3",
// "usb:2-1".
struct KernelDevices {
  std::vector<std::string> BootMedium{};   // the live image's stick
  std::vector<std::string> Accessories{};  // the customer's USB storage
};

// From /sys/block: the keys of `boot_medium` ("/dev/sdb" or "sdb"; none when
// empty) and of every removable or USB-attached drive besides it.
KernelDevices kernelDevices(std::string_view boot_medium);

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
// and are events: not one of the known benign start-up, driver-information
// or mount-option forms, no userspace text or kernel-bug report, not only
// about virtual block devices (loop, ram, zram, nbd), not a device's first
// reset as it attaches, no user-initiated XFS shutdown, and no hung task
// without an I/O wait in its trace; each
// distinct text once, in log order, copied into one shared buffer that
// every list made from them refers to. Linear in the length of `text`.
SharedTexts relevantKernelLines(std::string_view text);

struct KernelClassification {
  CheckStatus Status = kPass;  // "PASS", "WARNING" or "FAIL"
  SharedTexts Failures{};      // lines with a severity marker
  SharedTexts Warnings{};      // every other line
  // The rule that graded each line, in the order of the lines graded.
  std::vector<const char*> Rules{};
};

struct KernelGrade {
  bool Severe = false;
  const char* Rule = "";  // the severity rule, else the pattern, by name
};

// Grades one line: severe when it holds a severity marker ("uncorrected",
// "fatal", "filesystem corruption", "ext4-fs error", "xfs corruption",
// "buffer i/o error", "blk_update_request") or another severe wording (a
// block I/O or medium error, an uncorrectable ATA read, an NVMe controller
// gone, a GPU fallen off the bus, a critical temperature, an EDAC UE, a
// corrupt machine-check context, XFS shutting down, a btrfs error).
KernelGrade gradeKernelLine(std::string_view line);

// Grades matching lines: any severe line gives "FAIL", else any line
// "WARNING", else "PASS". A severe line naming one of `accessories` (the
// customer's removable USB storage) counts as a warning. Both lists share
// the buffer of `lines`.
KernelClassification classifyKernelLines(
    const SharedTexts& lines, const std::vector<std::string>& accessories = {});

// Judges one kernel log against the baseline in `metadata`, storing the
// baseline there when this is the first review that could read the log.
// The baseline and the line lists in Raw share one copy of the matching
// lines. DurationSeconds is left at zero. A log holding no log line is
// unreadable. `empty_journal`, the journalctl record passed over for `log`,
// is kept in Raw under "journal_command". Lines naming the boot medium in
// `devices` are left out of the assessed lines and listed in Raw under
// "boot_medium_lines" (its errors are noted in Details and Recommended);
// lines naming an accessory, or a disk the log shows on a USB storage host,
// never fail the review and are listed under "accessory_lines". Raw "rules"
// maps each rule name to the assessed lines it graded.
DiagnosticResult judgeKernelEvents(const CommandResult& log, ValueMap& metadata,
                                   const CommandResult* empty_journal = nullptr,
                                   const KernelDevices& devices = {});

// The check: reads the log and judges it against RunData.Metadata.
DiagnosticResult testKernelHardwareEvents(Runner& runner);

}  // namespace quav
