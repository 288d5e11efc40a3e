// Kernel hardware-event review. Tested by tests/checks/os_kernel_test.cc.
#include "checks/os_kernel.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>

#include "checks/storage.h"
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

// The hardware-event patterns, in the order they are tried (grep -E syntax
// after the "(?i)", so the benchmark can hand them to grep). The first
// eleven are the base set, each made precise: device prefixes as whole
// words ("ata" inside "Database" or "data" is no disk), "hardware error"
// only in its machine-check and APEI wordings (not a Bluetooth controller's
// "Hardware error 0x0c"), EDAC lines only when they report errors, "pcie" as
// a word (not "pcieport" or a firmware file name). The rest add what the
// base set missed in today's kernels: the bare block-layer error wording of
// 5.x and later ("I/O error, dev sda, sector ..."), medium errors, NVMe
// controllers that are gone, a GPU fallen off the bus, thermal events, hung
// tasks, a Raspberry Pi's under-voltage, and the two start-up forms that
// tell which SCSI hosts are USB storage.
struct EventPattern {
  const char* name;  // the rule name a warning line is listed under
  const char* pattern;
};
constexpr EventPattern kEventPatterns[] = {
    {"hardware error (machine check or APEI)",
     R"((?i)(\[hardware error\]|hardware error from apei|\b(acpi|apei|ghes|mce|edac|ras)\b.*hardware error))"},
    {"machine check", R"((?i)machine check)"},
    {"machine-check event (mce)", R"((?i)\bmce\b)"},
    {"EDAC error report", R"((?i)\bedac\b.*(\b(ce|ue)\b|error|fail))"},
    {"PCIe error", R"((?i)\bpcie\b.*(\baer\b|error))"},
    {"PCIe AER report", R"((?i)\baer:.*(error|corrected|uncorrected))"},
    {"block I/O error",
     R"((?i)(blk_update_request|buffer i/o error|end_request: i/o error|print_req_error|\b[a-z/]+( [a-z]+)? error, dev [^ ,]+))"},
    {"disk or controller error, failure, time-out or reset",
     R"((?i)(\bnvme[0-9]*\b|\bata[0-9]+(\.[0-9]+)?:|\bscsi\b|\bsd ).*(error|failed|timeout|reset))"},
    {"filesystem error", R"((?i)(ext4-fs|xfs|btrfs).*(error|corrupt|abort))"},
    {"GPU hang, reset or error",
     R"((?i)(gpu hang|nvrm: xid|fallen off the bus|amdgpu.*(error|timeout|reset)|i915.*(error|\bhang|reset)))"},
    {"USB enumeration or over-current",
     R"((?i)usb.*(unable to enumerate|device descriptor read.*error|over-current))"},
    {"unrecovered read or medium error",
     R"((?i)(unrecovered read error|\bmedium error\b|[{][^}]*\bunc\b))"},
    {"NVMe controller down or removed",
     R"((?i)\bnvme[0-9]*\b.*(controller is down|removing after probe failure|disabling device after reset failure|device not ready; aborting))"},
    {"critical temperature",
     R"((?i)(critical temperature reached|hardware protection shutdown))"},
    {"thermal throttling",
     R"((?i)(temperature above threshold|clock throttled))"},
    {"hung task blocked on I/O",
     R"((?i)\btask [^ ]+ blocked for more than [0-9]+ seconds)"},
    {"under-voltage", R"((?i)under-?voltage detected)"},
    // Not events: what they say is kept to tell accessories apart.
    {"USB storage host", R"((?i)\bscsi host[0-9]+: (usb-storage|uas)\b)"},
    {"disk attached", R"((?i)\battached scsi (removable )?disk\b)"},
    {"user-initiated filesystem shutdown",
     R"((?i)user initiated shutdown received)"},
};
// The forms among them that need more than the line itself: a hung task
// counts only with an I/O wait in its trace; the USB storage hosts, attached
// disks and user-initiated shutdowns are noted, not taken.
constexpr char kContextForms[] =
    R"((?i)(blocked for more than)|(scsi host\d+: (?:usb-storage|uas))|(attached scsi (?:removable )?disk)|(user initiated shutdown received))";

// Lines that only announce a facility, echo the boot options ("mce=off",
// "pci=noaer"), list mount options, or tell what a driver found at start-up
// (firmware it lacks, an optional log page, PCIe capabilities the firmware
// keeps), which healthy machines log at every boot. The first group of each
// form is the benign part; a line stays an event when what is left of it
// without that part still matches a pattern or reports trouble.
constexpr const char* kBenignForms[] = {
    R"((?i)\b(mce: cpu supports \d+ mce banks))",
    R"((?i)\b((?:mce: )?using \d+ mce banks))",
    R"((?i)\b(mce: in-kernel mce decoding enabled\.?))",
    R"((?i)\b(mce: bind virq for dom0 logging))",
    R"((?i)\b((?:mce: )?cpu\d+: (?:core|package) temperature/speed normal))",
    R"((?i)\b((?:mce: )?cpu\d+: thermal monitoring enabled \(tm\d\)))",
    R"((?i)\b(edac mc: ver: \S+))",
    R"((?i)\b(handling ibecc memory error))",
    R"((?i)\b(aer:? enabled with irq \d+))",
    R"((?i)\b(pcie aer handled by firmware))",
    R"((?i)\b(service driver aer loaded))",
    R"((?i)\b(_osc: [^\[\]]*\[[^\]]*\]))",
    R"((?i)\b(_osc: platform retains control of pcie features \(ae_\w+\)))",
    R"((?i)\b(direct firmware load for \S+ failed with error -\d+))",
    R"((?i)\b(shutdown timeout set to \d+ seconds))",
    R"((?i)\b(acpi get timing mode failed \(ae 0x[0-9a-f]+\)))",
    R"((?i)\b(read log 0x[0-9a-f]+ page 0x[0-9a-f]+ failed, emask 0x[0-9a-f]+))",
    R"((?i)\b(vpd access failed\.\s+this is likely a firmware bug on this device\.?))",
    R"((?i)(\*error\* vgacon disables amdgpu kernel modesetting\.?))",
    R"((?i)((?:\*error\* )?pps state mismatch))",
    R"((?i)\b(?:ext4-fs|xfs|btrfs)\b.*\b(opts: \S*))",
    R"((?i)\b((?:kernel )?command line: .*))",
};
constexpr char kTroubleWords[] = "(?i)error|fail|fatal|corrupt|timeout";

// Whole lines that are never hardware events: text a userspace program
// wrote into the kernel log ("systemd[1]: ..."), and the kernel's reports of
// its own bugs (sanitizers, WARN splats, stack frames), whose source paths
// name drivers ("drivers/edac/...") without any device being at fault.
constexpr const char* kNotEvents[] = {
    R"(^(?:\[[^\]]*\]\s*)?(?:\d{4}-\d\d-\d\d[T ]\S+\s+(?:\S+\s+)?)?[^\s\[\]:]+\[\d+\]:\s)",
    R"(\b(?:UBSAN|KASAN|KFENCE|KCSAN|kmemleak): )",
    R"(\bWARNING: CPU: \d+ PID: \d+ at )",
    R"(\bRIP: [0-9a-f]{4}:)",
    R"(\b(?:Workqueue|Modules linked in|Hardware name): )",
    R"(^(?:\[[^\]]*\]\s*)*(?:\S+\s+\S+\s+kernel:\s*)?(?:\[[^\]]*\]\s*)*(?:\? )?[\w.]+\+0x[0-9a-f]+/0x[0-9a-f]+)",
};

// A device's first reset while its driver attaches it: every SCSI disk
// reports "Power-on or device reset occurred" once, AMD APUs reset their GPU
// once as amdgpu starts. The first group names the device; a second reset
// of the same device stays an event.
constexpr char kAttachReset[] =
    R"((?i)\b(sd \d+:\d+:\d+:\d+|amdgpu [0-9a-f:.]+): (?:amdgpu: )?(?:power-on or device reset occurred|mode2 reset)\b)";

// Frames of a hung task's stack trace that show it waiting for a disk or
// its controller.
constexpr char kIOWaitFrames[] =
    R"(\b(?:io_schedule|bit_wait_io|blk_mq_get_tag|wait_on_page_bit|folio_wait_bit|submit_bio_wait|blkdev_issue_flush|jbd2_log_wait_commit|zio_wait|txg_wait_synced|wait_for_completion_io|__wait_on_buffer|rq_qos_wait|wbt_wait|blk_mq_freeze_queue_wait|xfs_buf_iowait))";
// How many lines after a hung-task line its trace is looked for in.
constexpr size_t kHungTraceLines = 64;

// The severity rules, tried on every matching line: a line that matches
// one is severe. The first are the severity markers (substrings in any
// letter case, "fatal" also inside "Non-Fatal"), then what XFS prints when
// it shuts a filesystem down (from then on every read and write of it
// fails, while statfs and the mount table look fine) and btrfs's error
// lines, then the wordings of failing media, controllers, memory and
// cooling.
struct SeverityRule {
  const char* name;
  const char* pattern;
};
constexpr SeverityRule kSeverityRules[] = {
    {"uncorrected error", R"((?i)uncorrected)"},
    {"fatal error", R"((?i)fatal)"},
    {"filesystem corruption", R"((?i)filesystem corruption)"},
    {"ext4 error", R"((?i)ext4-fs error)"},
    {"XFS corruption",
     R"((?i)(xfs corruption|corruption of in-memory data|xfs_want_corrupted))"},
    {"buffer I/O error", R"((?i)buffer i/o error)"},
    {"block I/O error",
     R"((?i)(blk_update_request|end_request: i/o error|print_req_error|\b(i/o|critical medium|critical target|critical nexus|device offline|timeout|protection|recoverable transport) error, dev ))"},
    {"XFS shutdown", R"((?i)(shutting down filesystem|log i/o error))"},
    {"btrfs error", R"((?i)(btrfs error|fixed up error))"},
    {"unrecovered read or medium error",
     R"((?i)(unrecovered read error|\bmedium error\b|[{][^}]*\bunc\b))"},
    {"NVMe controller down or removed",
     R"((?i)\bnvme\d*\b.*(controller is down|removing after probe failure|disabling device after reset failure|device not ready; aborting))"},
    {"GPU fallen off the bus", R"((?i)fallen off the bus)"},
    {"critical temperature",
     R"((?i)(critical temperature reached|hardware protection shutdown))"},
    {"EDAC uncorrected error (UE)", R"((?i)\bedac\b.*\bue\b)"},
    {"machine check: context corrupt", R"((?i)context corrupt)"},
};

// Block devices that are no hardware: loop files, RAM disks, compressed
// swap in RAM, network and userspace block devices.
constexpr char kVirtualBlock[] = R"((?i)\b(?:loop|z?ram|nbd|ublkb)\d)";
// The names a kernel line gives devices by, each as a key: "blk:sdb" (a
// partition counts as its drive), "host:6" (a SCSI host, from "scsi host6"
// or an address "6:0:0:0"), "ata:3", "usb:2-1".
constexpr char kDeviceNames[] =
    R"((?i)\b(?:((?:sd|hd|vd|xvd)[a-z]+|nvme\d+n\d+|mmcblk\d+|loop\d+|z?ram\d+|nbd\d+|ublkb\d+|dm-\d+|md\d+|sr\d+)(?:p?\d+)?|(\d+):\d+:\d+:\d+|scsi host(\d+)|ata(\d+)(?:\.\d+)?|usb (\d+-[\d.]+))\b)";

// Kernel text is bytes, not necessarily UTF-8: Latin-1 lets "." match any
// byte but the line feed, and RE2 keeps every search linear.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return options;
}

const char* patternOf(const char* pattern) { return pattern; }
template <typename Rule>
const char* patternOf(const Rule& rule) {
  return rule.pattern;
}

// One alternation of `patterns`, so a single pass tries them all.
template <typename Pattern, size_t N>
std::string alternation(const Pattern (&patterns)[N]) {
  std::vector<std::string> parts;
  for (const Pattern& pattern : patterns)
    parts.push_back("(?:" + std::string(patternOf(pattern)) + ")");
  return join(parts, "|");
}

// A set of patterns that tells which of them match in one pass.
template <typename Rule, size_t N>
std::unique_ptr<RE2::Set> ruleSet(const Rule (&rules)[N]) {
  auto set = std::make_unique<RE2::Set>(patternOptions(), RE2::UNANCHORED);
  for (const Rule& rule : rules) set->Add(rule.pattern, nullptr);
  set->Compile();
  return set;
}

struct KernelPatterns {
  KernelPatterns() {
    for (const char* form : kBenignForms)
      benign.push_back(std::make_unique<RE2>(form, patternOptions()));
  }
  RE2 events{alternation(kEventPatterns), patternOptions()};
  RE2 context{kContextForms, patternOptions()};
  RE2 any_benign{alternation(kBenignForms), patternOptions()};
  RE2 trouble{kTroubleWords, patternOptions()};
  RE2 not_events{alternation(kNotEvents), patternOptions()};
  RE2 attach_reset{kAttachReset, patternOptions()};
  RE2 io_wait{kIOWaitFrames, patternOptions()};
  RE2 virtual_block{kVirtualBlock, patternOptions()};
  RE2 device_names{kDeviceNames, patternOptions()};
  RE2 xfs_device{R"((?i)\bxfs \(([^)]+)\))", patternOptions()};
  RE2 attached_disk{R"((?i)\bsd (\d+):\d+:\d+:\d+: \[(\w+)\])",
                    patternOptions()};
  RE2 usb_host{R"((?i)\bscsi host(\d+): (?:usb-storage (\d+-[\d.]+))?)",
               patternOptions()};
  std::unique_ptr<RE2::Set> severe = ruleSet(kSeverityRules);
  std::unique_ptr<RE2::Set> warning = ruleSet(kEventPatterns);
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

std::string_view view(re2::StringPiece text) {
  return std::string_view(text.data(), text.size());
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

// The device keys a line names ("blk:sdb", "host:6", "ata:3", "usb:2-1").
std::vector<std::string> deviceKeys(std::string_view line) {
  const KernelPatterns& p = kernelPatterns();
  std::vector<std::string> keys;
  re2::StringPiece input = piece(line);
  re2::StringPiece block, address, host, ata, usb;
  while (RE2::FindAndConsume(&input, p.device_names, &block, &address, &host,
                             &ata, &usb)) {
    if (!block.empty()) keys.push_back("blk:" + toLower(view(block)));
    if (!address.empty()) keys.push_back("host:" + std::string(view(address)));
    if (!host.empty()) keys.push_back("host:" + std::string(view(host)));
    if (!ata.empty()) keys.push_back("ata:" + std::string(view(ata)));
    if (!usb.empty()) keys.push_back("usb:" + std::string(view(usb)));
  }
  return keys;
}

bool isVirtualKey(std::string_view key) {
  for (std::string_view prefix :
       {"blk:loop", "blk:ram", "blk:zram", "blk:nbd", "blk:ublkb"})
    if (startsWith(key, prefix)) return true;
  return false;
}

// True when the only devices `line` names are virtual block devices.
bool namesOnlyVirtualDevices(std::string_view line) {
  if (!RE2::PartialMatch(piece(line), kernelPatterns().virtual_block))
    return false;
  std::vector<std::string> keys = deviceKeys(line);
  return !keys.empty() && std::all_of(keys.begin(), keys.end(), isVirtualKey);
}

bool contains(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

void addOnce(std::vector<std::string>& texts, std::string text) {
  if (!contains(texts, text)) texts.push_back(std::move(text));
}

// How many devices of each kind a log can teach the review: a real boot has
// a few; past that a log is no healthy boot, and every lookup stays short.
constexpr size_t kDevicesLearned = 64;

// Adds `text` once while fewer than kDevicesLearned are kept; false when
// it is not kept.
bool learn(std::vector<std::string>& texts, std::string text) {
  if (contains(texts, text)) return true;
  if (texts.size() >= kDevicesLearned) return false;
  texts.push_back(std::move(text));
  return true;
}

// What the log itself tells of its USB storage: the SCSI hosts usb-storage
// and uas registered, and the disks attached to them.
struct LogDevices {
  std::vector<std::string> usb_hosts;                      // "6"
  std::vector<std::string> usb_ports;                      // "2-1"
  std::vector<std::pair<std::string, std::string>> disks;  // host, "sdb"
};

// The scan of one log: its matching lines and what it says of devices.
struct KernelScan {
  std::vector<std::string_view> lines;
  LogDevices devices;
};

// True when one of the `limit` lines of `text` from `from` on is a frame of
// an I/O wait.
bool ioWaitFollows(std::string_view text, size_t from, size_t limit) {
  size_t end = from;
  for (size_t n = 0; n < limit && end < text.size(); ++n) {
    size_t next = text.find('\n', end);
    end = next == std::string_view::npos ? text.size() : next + 1;
  }
  return RE2::PartialMatch(piece(text.substr(from, end - from)),
                           kernelPatterns().io_wait);
}

// Decides a line that needs its context; true when it is taken.
struct ContextJudge {
  std::string_view text;
  LogDevices& devices;
  std::vector<std::string> reset_devices{};
  std::vector<std::string> shut_down_by_user{};

  // Returns false for lines that are not events.
  bool take(std::string_view line, size_t line_end) {
    const KernelPatterns& p = kernelPatterns();
    re2::StringPiece device;
    if (RE2::PartialMatch(piece(line), p.attach_reset, &device)) {
      std::string key = toLower(view(device));
      if (!contains(reset_devices, key) && learn(reset_devices, key))
        return false;
    }
    if (RE2::PartialMatch(piece(line), p.xfs_device, &device) &&
        contains(shut_down_by_user, view(device)) &&
        line.find("xfs_fs_goingdown") != std::string_view::npos)
      return false;
    if (!RE2::PartialMatch(piece(line), p.context)) return true;
    re2::StringPiece hung, usb, attached, user_shutdown;
    RE2::PartialMatch(piece(line), p.context, &hung, &usb, &attached,
                      &user_shutdown);
    if (!hung.empty())
      return ioWaitFollows(text, std::min(line_end + 1, text.size()),
                           kHungTraceLines);
    if (!usb.empty()) {
      re2::StringPiece host, port;
      if (RE2::PartialMatch(piece(line), p.usb_host, &host, &port)) {
        learn(devices.usb_hosts, std::string(view(host)));
        if (!port.empty()) learn(devices.usb_ports, std::string(view(port)));
      }
    }
    if (!attached.empty()) {
      re2::StringPiece host, disk;
      if (RE2::PartialMatch(piece(line), p.attached_disk, &host, &disk) &&
          devices.disks.size() < kDevicesLearned)
        devices.disks.emplace_back(std::string(view(host)),
                                   toLower(view(disk)));
    }
    if (!user_shutdown.empty() &&
        RE2::PartialMatch(piece(line), p.xfs_device, &device))
      learn(shut_down_by_user, std::string(view(device)));
    return false;
  }
};

KernelScan scanKernelLog(std::string_view text) {
  const KernelPatterns& p = kernelPatterns();
  KernelScan scan;
  std::vector<std::string_view>& lines = scan.lines;
  TextIndexSet<std::vector<std::string_view>> taken(lines);
  ContextJudge context{.text = text, .devices = scan.devices};
  re2::StringPiece input = piece(text);
  re2::StringPiece found;
  size_t position = 0;
  // One search over the whole text jumps to the next line holding a match
  // ("." never crosses a line feed), so ordinary lines cost no call of their
  // own. A match never starts or ends in white space, and the edges of a
  // trimmed line are word boundaries like the blanks around it, so the
  // trimmed line matches exactly when the raw one does.
  while (position < text.size() && p.events.Match(input, position, text.size(),
                                                  RE2::UNANCHORED, &found, 1)) {
    size_t at = static_cast<size_t>(found.data() - text.data());
    size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpace(text.substr(start, end - start));
    position = end + 1;
    if (RE2::PartialMatch(piece(line), p.not_events) || isBenign(line) ||
        namesOnlyVirtualDevices(line) || !context.take(line, end) ||
        taken.contains(line))
      continue;
    lines.push_back(line);
    taken.add(lines.size() - 1);
  }
  return scan;
}

SharedTexts newSinceBaseline(const SharedTexts& lines, const Value& baseline) {
  const SharedTexts& known = baseline.asTexts();
  TextIndexSet<SharedTexts> set(known);
  for (size_t i = 0; i < known.size(); ++i) set.add(i);
  return lines.filter(
      [&set](std::string_view line) { return !set.contains(line); });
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

// The first rule of `set` that `line` matches, or -1.
int firstRule(const RE2::Set& set, std::string_view line,
              std::vector<int>& matched) {
  matched.clear();
  if (!set.Match(piece(line), &matched) || matched.empty()) return -1;
  return *std::min_element(matched.begin(), matched.end());
}

// Keys of the devices a line names that are in `keys`, if any.
bool namesAny(std::string_view line, const std::vector<std::string>& keys) {
  if (keys.empty()) return false;
  for (const std::string& key : deviceKeys(line))
    if (contains(keys, key)) return true;
  return false;
}

// The drive a key list names first ("sdb" for "blk:sdb"), for the notes.
std::vector<std::string> driveNames(const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  for (const std::string& key : keys)
    if (startsWith(key, "blk:")) names.push_back(key.substr(4));
  return names;
}

// The keys a drive under /sys/block goes by: its name, and the SCSI host,
// ATA port and USB port on its device path.
std::vector<std::string> sysfsDriveKeys(const std::string& name,
                                        const std::string& link) {
  std::vector<std::string> keys = {"blk:" + toLower(name)};
  for (std::string_view part : split(link, '/')) {
    if (startsWith(part, "host") && part.size() > 4 &&
        std::all_of(part.begin() + 4, part.end(), ::isdigit))
      addOnce(keys, "host:" + std::string(part.substr(4)));
    if (startsWith(part, "ata") && part.size() > 3 &&
        std::all_of(part.begin() + 3, part.end(), ::isdigit))
      addOnce(keys, "ata:" + std::string(part.substr(3)));
    // A USB device's port path ("2-1", "1-1.4"), not its interfaces
    // ("2-1:1.0").
    bool port = !part.empty() && ::isdigit(part[0]) &&
                part.find('-') != std::string_view::npos &&
                part.find(':') == std::string_view::npos;
    if (port) addOnce(keys, "usb:" + std::string(part));
  }
  return keys;
}

// Adds what the log says of its USB storage to `devices`: a USB host's disks
// are accessories unless the boot medium is on that host.
KernelDevices withLogDevices(KernelDevices devices, const LogDevices& log) {
  // A boot medium named by its drive alone gains the host the log attached
  // it to.
  for (const auto& [host, disk] : log.disks)
    if (contains(devices.BootMedium, "blk:" + disk))
      addOnce(devices.BootMedium, "host:" + host);
  for (const std::string& host : log.usb_hosts) {
    std::string key = "host:" + host;
    if (contains(devices.BootMedium, key)) continue;
    addOnce(devices.Accessories, key);
    for (const auto& [disk_host, disk] : log.disks)
      if (disk_host == host && !contains(devices.BootMedium, "blk:" + disk))
        addOnce(devices.Accessories, "blk:" + disk);
  }
  return devices;
}

// Grades the lines of one review: the boot medium's lines are set apart,
// removable USB storage's severe lines count as warnings.
struct Review {
  KernelClassification graded;
  SharedTexts pc_lines;         // assessed for this PC
  SharedTexts boot_lines;       // the boot medium's own
  SharedTexts boot_failures;    // of those, the severe ones
  SharedTexts accessory_lines;  // removable USB storage's
};

Review review(const SharedTexts& lines, const KernelDevices& devices) {
  Review r;
  if (devices.BootMedium.empty() && devices.Accessories.empty()) {
    r.pc_lines = lines;
    r.graded = classifyKernelLines(lines);
    return r;
  }
  std::vector<bool> boot;
  boot.reserve(lines.size());
  for (std::string_view line : lines)
    boot.push_back(namesAny(line, devices.BootMedium));
  size_t i = 0, j = 0;
  r.boot_lines = lines.filter([&](std::string_view) { return boot[i++]; });
  r.pc_lines = lines.filter([&](std::string_view) { return !boot[j++]; });
  r.boot_failures = r.boot_lines.filter(
      [](std::string_view line) { return gradeKernelLine(line).Severe; });
  r.accessory_lines = r.pc_lines.filter([&](std::string_view line) {
    return namesAny(line, devices.Accessories);
  });
  r.graded = classifyKernelLines(r.pc_lines, devices.Accessories);
  return r;
}

// The rule names of `graded`, each with the lines it graded.
Value rulesValue(const SharedTexts& lines, const KernelClassification& graded) {
  if (lines.empty()) return Value();
  ValueMap rules;
  std::vector<const char*> names = graded.Rules;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const char* name : names) {
    size_t i = 0;
    rules[name] = lines.filter(
        [&](std::string_view) { return graded.Rules[i++] == name; });
  }
  return rules;
}

// Notes on the lines that are not this PC's own hardware.
void noteDevices(const Review& r, const KernelDevices& devices,
                 DiagnosticResult& result) {
  if (!r.boot_lines.empty()) {
    std::string drive = join(driveNames(devices.BootMedium), ", ");
    if (!r.boot_failures.empty()) {
      result.Details.push_back(strprintf(
          "The boot medium (%s) logged %zu error message(s) of its own, left "
          "out of this PC's review: replace that USB stick.",
          drive.c_str(), r.boot_failures.size()));
      result.Recommended +=
          std::string(result.Recommended.empty() ? "" : " ") +
          "Replace the boot USB stick: it logged errors of its own.";
    } else {
      result.Details.push_back(strprintf(
          "The boot medium (%s) logged %zu message(s) of its own, left out of "
          "this PC's review.",
          drive.c_str(), r.boot_lines.size()));
    }
  }
  if (!r.accessory_lines.empty()) {
    std::vector<std::string> named;
    for (const std::string& name : driveNames(devices.Accessories))
      for (std::string_view line : r.accessory_lines)
        if (namesAny(line, {"blk:" + name})) {
          addOnce(named, name);
          break;
        }
    result.Details.push_back(strprintf(
        "%zu message(s) concern removable USB storage (%s), an accessory "
        "rather than part of this PC: check or replace that stick or drive.",
        r.accessory_lines.size(),
        named.empty() ? "a USB storage device" : join(named, ", ").c_str()));
  }
}

void addReviewRaw(const Review& r, DiagnosticResult& result) {
  result.Raw["rules"] = rulesValue(r.pc_lines, r.graded);
  result.Raw["boot_medium_lines"] = listOrNull(r.boot_lines);
  result.Raw["accessory_lines"] = listOrNull(r.accessory_lines);
}

DiagnosticResult withoutBaseline(const CommandResult& log,
                                 const SharedTexts& matching,
                                 const std::string& why,
                                 const KernelDevices& devices) {
  Review r = review(matching, devices);
  const KernelClassification& graded = r.graded;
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
  result.Details = detailLines(r.pc_lines);
  noteDevices(r, devices, result);
  result.Raw = {{"command", log.Command},
                {"all_matching_lines", listOrNull(matching)},
                {"baseline_missing", why}};
  if (graded.Status == kFail) {
    result.Raw["assessed_lines"] = listOrNull(r.pc_lines);
    result.Raw["failures"] = listOrNull(graded.Failures);
    result.Raw["warnings"] = listOrNull(graded.Warnings);
    addReviewRaw(r, result);
  }
  return result;
}

}  // namespace

const std::vector<std::string>& kernelEventPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> list;
    for (const EventPattern& event : kEventPatterns)
      list.push_back(event.pattern);
    return list;
  }();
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
  return SharedTexts(scanKernelLog(text).lines);
}

KernelGrade gradeKernelLine(std::string_view line) {
  const KernelPatterns& p = kernelPatterns();
  thread_local std::vector<int> matched;
  int severe = firstRule(*p.severe, line, matched);
  if (severe >= 0) return {.Severe = true, .Rule = kSeverityRules[severe].name};
  int event = firstRule(*p.warning, line, matched);
  return {.Severe = false,
          .Rule = event >= 0 ? kEventPatterns[event].name : "other message"};
}

KernelClassification classifyKernelLines(
    const SharedTexts& lines, const std::vector<std::string>& accessories) {
  std::vector<bool> severe;
  severe.reserve(lines.size());
  KernelClassification graded;
  graded.Rules.reserve(lines.size());
  for (std::string_view line : lines) {
    KernelGrade grade = gradeKernelLine(line);
    // Removable USB storage fails on its own, not this PC.
    severe.push_back(grade.Severe && !namesAny(line, accessories));
    graded.Rules.push_back(grade.Rule);
  }
  size_t failures = 0, warnings = 0;
  graded.Failures =
      lines.filter([&](std::string_view) { return severe[failures++]; });
  graded.Warnings =
      lines.filter([&](std::string_view) { return !severe[warnings++]; });
  graded.Status = !graded.Failures.empty()   ? kFail
                  : !graded.Warnings.empty() ? kWarning
                                             : kPass;
  return graded;
}

KernelDevices kernelDevices(std::string_view boot_medium) {
  KernelDevices devices;
  std::string medium(boot_medium);
  if (startsWith(medium, "/dev/")) medium = medium.substr(5);
  const std::string root = hostPath("/sys/block");
  for (const std::string& name : listDirectory(root)) {
    if (isVirtualBlockName(name)) continue;
    const std::string dir = root + "/" + name;
    std::string link = readLinkText(dir);
    std::vector<std::string> keys = sysfsDriveKeys(name, link);
    if (name == medium) {
      devices.BootMedium = std::move(keys);
      continue;
    }
    bool usb = link.find("/usb") != std::string::npos;
    if (usb || readTrimmed(dir + "/removable") == "1")
      for (std::string& key : keys)
        // A USB port or SCSI host shared with the boot medium is not the
        // accessory's alone.
        addOnce(devices.Accessories, std::move(key));
  }
  if (devices.BootMedium.empty() && !medium.empty())
    devices.BootMedium = {"blk:" + toLower(medium)};
  std::erase_if(devices.Accessories, [&](const std::string& key) {
    return contains(devices.BootMedium, key);
  });
  return devices;
}

DiagnosticResult judgeKernelEvents(const CommandResult& log, ValueMap& metadata,
                                   const CommandResult* empty_journal,
                                   const KernelDevices& devices) {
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
  KernelScan scan = scanKernelLog(log.Stdout);
  SharedTexts matching(scan.lines);
  KernelDevices known = withLogDevices(devices, scan.devices);
  auto baseline = metadata.find(kKernelEventBaselineKey);
  // An empty baseline is stored as null and still counts as one.
  bool later = baseline != metadata.end() &&
               (baseline->second.isTexts() || baseline->second.isNull());
  auto missing = metadata.find(kKernelEventBaselineMissingKey);
  if (!later && missing != metadata.end()) {
    DiagnosticResult result =
        withoutBaseline(log, matching, missing->second.asString(), known);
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

  Review r = review(assessed, known);
  DiagnosticResult result = gradedResult(later, r.graded);
  judgeCutLog(log, result);
  result.Details = detailLines(r.pc_lines);
  noteDevices(r, known, result);
  result.Raw = {{"command", log.Command},
                {"all_matching_lines", listOrNull(matching)},
                {"assessed_lines", listOrNull(r.pc_lines)},
                {"failures", listOrNull(r.graded.Failures)},
                {"warnings", listOrNull(r.graded.Warnings)}};
  addReviewRaw(r, result);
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
      empty_journal.Command.empty() ? nullptr : &empty_journal,
      kernelDevices(runner.BootMedium));
  result.DurationSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  // Lines read before a stop stand.
  if (stopRequested(runner.Stop))
    result = stoppedResult(std::move(result), runner.Stop->signalNumber(),
                           "reading part of the kernel log");
  return result;
}

}  // namespace quav
