// The filesystems on this machine's own drives, judged from what they
// record on disk, for a run started from a boot medium: the mounted
// filesystems are then the live system's, not the machine's. Nothing is
// mounted and nothing is written; every tool here opens the device
// read-only. Tested by tests/checks/storage_volumes_test.cc.
#include <algorithm>
#include <chrono>
#include <map>

#include "checks/storage.h"
#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {
using namespace std::chrono_literals;

// "Key:   value" lines, as dumpe2fs prints them.
std::map<std::string, std::string> colonFields(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : split(text, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.emplace(trimSpace(line.substr(0, colon)),
                trimSpace(line.substr(colon + 1)));
  }
  return out;
}

// "key<blanks>value" lines, as btrfs dump-super prints them; continuation
// lines (flag names in brackets) start with a blank and are skipped.
std::map<std::string, std::string> blankFields(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : split(text, '\n')) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    std::vector<std::string> f = fields(line);
    if (f.size() < 2) continue;
    std::string rest(trimSpace(line.substr(f[0].size())));
    out.emplace(f[0], std::move(rest));
  }
  return out;
}

// A number as dump-super writes it: decimal, or hexadecimal after "0x".
std::optional<uint64_t> superNumber(std::string_view text) {
  text = trimSpace(text);
  const bool hex = startsWith(text, "0x");
  if (hex) text.remove_prefix(2);
  if (text.empty() || text.size() > (hex ? 16 : 19)) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
  }
  return value;
}

// The tool could not give an answer: why, in one sentence.
std::string toolFailure(const std::string& name, const CommandResult& run) {
  if (outputCutShort(run)) return cutShortReason(run);
  std::string first = run.Stderr.substr(0, run.Stderr.find('\n'));
  first = consoleSafe(trimSpace(first).substr(0, 200));
  return first.empty() ? strprintf("%s exited %d.", name.c_str(), run.ExitCode)
                       : name + " could not read it: " + first;
}

VolumeFinding finding(const std::string& device, const std::string& type,
                      VolumeState state, std::string note,
                      const CommandResult& run) {
  return {.Device = device,
          .Type = type,
          .State = state,
          .Note = std::move(note),
          .Tool = run};
}

// The btrfs superblock flag the kernel sets after an error that stopped
// the filesystem (BTRFS_SUPER_FLAG_ERROR).
constexpr uint64_t kBtrfsErrorFlag = 1ull << 2;

const char* stateText(VolumeState state) {
  switch (state) {
    case VolumeState::kClean:
      return "clean";
    case VolumeState::kUnclean:
      return "not shut down cleanly";
    case VolumeState::kErrors:
      return "errors recorded";
    case VolumeState::kOther:
      return "not a filesystem";
    case VolumeState::kNotJudged:
      break;
  }
  return "not judged";
}

std::string named(const VolumeFinding& f) {
  return f.Device + " (" + (f.Type.empty() ? "unknown" : f.Type) +
         (f.Label.empty() ? "" : ", \"" + consoleSafe(f.Label) + "\"") + ")";
}

}  // namespace

std::vector<std::string> drivePartitions(const BlockDevice& drive) {
  std::vector<std::string> parts;
  if (drive.Name.empty() || drive.Name.find('/') != std::string::npos ||
      drive.Name[0] == '.')
    return parts;
  const std::string dir = hostPath("/sys/block/" + drive.Name);
  for (const std::string& entry : listDirectory(dir))
    if (startsWith(entry, drive.Name) &&
        pathExists(dir + "/" + entry + "/partition"))
      parts.push_back(entry);
  std::sort(parts.begin(), parts.end());
  if (parts.empty()) parts.push_back(drive.Name);
  return parts;
}

VolumeIdentity parseBlkidExport(std::string_view text) {
  VolumeIdentity id;
  for (const std::string& line : split(text, '\n')) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "TYPE") id.Type = value;
    if (key == "USAGE") id.Usage = value;
    if (key == "LABEL") id.Label = value;
  }
  return id;
}

VolumeFinding judgeExtSuperblock(const std::string& device,
                                 const CommandResult& dumpe2fs) {
  std::map<std::string, std::string> sb = colonFields(dumpe2fs.Stdout);
  auto state_it = sb.find("Filesystem state");
  if (state_it == sb.end())
    return finding(device, "ext4", VolumeState::kNotJudged,
                   toolFailure("dumpe2fs", dumpe2fs), dumpe2fs);
  const std::string& state = state_it->second;
  const std::vector<std::string> features = fields(sb["Filesystem features"]);
  const bool needs_recovery = std::find(features.begin(), features.end(),
                                        "needs_recovery") != features.end();
  const uint64_t errors = parseUint(sb["FS Error count"]);
  std::vector<std::string> notes;
  const bool has_errors =
      errors > 0 || state.find("with errors") != std::string::npos;
  if (has_errors) {
    std::string note =
        errors > 0 ? strprintf(
                         "it has recorded %llu error(s) since it was last "
                         "checked",
                         static_cast<unsigned long long>(errors))
                   : "it is marked as having errors";
    const std::string& when = sb["Last error time"];
    const std::string& where = sb["Last error function"];
    const std::string& code = sb["Last error err"];
    if (!when.empty()) note += ", the last on " + consoleSafe(when);
    if (!where.empty()) note += " in " + consoleSafe(where);
    if (!code.empty()) note += " (" + consoleSafe(code) + ")";
    notes.push_back(std::move(note));
  }
  const bool unclean = needs_recovery || startsWith(state, "not clean");
  if (needs_recovery)
    notes.push_back("its journal needs recovery: it was not unmounted cleanly");
  else if (unclean)
    notes.push_back("it is marked not clean: it was not unmounted cleanly");
  const bool has_journal = std::find(features.begin(), features.end(),
                                     "has_journal") != features.end();
  const std::string kind = has_journal ? "ext4" : "ext2";
  const VolumeState verdict = has_errors ? VolumeState::kErrors
                              : unclean  ? VolumeState::kUnclean
                                         : VolumeState::kClean;
  return finding(device, kind, verdict,
                 notes.empty() ? "clean" : join(notes, "; "), dumpe2fs);
}

VolumeFinding judgeXfsLog(const std::string& device,
                          const CommandResult& logprint) {
  // "    log tail: 2 head: 2 state: <CLEAN>": the header comes first, so a
  // long log cut short still has it. Only the header is kept for the
  // reports; the transactions of a dirty log can run to megabytes.
  const size_t at = logprint.Stdout.find("log tail:");
  if (at != std::string::npos) {
    CommandResult header = logprint;
    header.Stdout = logprint.Stdout.substr(0, logprint.Stdout.find('\n', at));
    const std::string line = header.Stdout.substr(at);
    if (line.find("state: <DIRTY>") != std::string::npos)
      return finding(device, "xfs", VolumeState::kUnclean,
                     "its log is dirty: it was not unmounted cleanly, and the "
                     "log is replayed at its next mount",
                     header);
    if (line.find("state: <CLEAN>") != std::string::npos)
      return finding(device, "xfs", VolumeState::kClean, "clean", header);
  }
  return finding(device, "xfs", VolumeState::kNotJudged,
                 toolFailure("xfs_logprint", logprint), logprint);
}

VolumeFinding judgeBtrfsSuperblock(const std::string& device,
                                   const CommandResult& dump_super) {
  std::map<std::string, std::string> sb = blankFields(dump_super.Stdout);
  std::optional<uint64_t> flags = superNumber(sb["flags"]);
  std::optional<uint64_t> log_root = superNumber(sb["log_root"]);
  if (sb["magic"].find("[match]") == std::string::npos || !flags || !log_root)
    return finding(device, "btrfs", VolumeState::kNotJudged,
                   toolFailure("btrfs", dump_super), dump_super);
  std::vector<std::string> errors;
  if (*flags & kBtrfsErrorFlag)
    errors.push_back("its superblock carries the error flag");
  if (sb["csum"].find("[match]") == std::string::npos)
    errors.push_back("its superblock checksum does not match");
  if (!errors.empty())
    return finding(device, "btrfs", VolumeState::kErrors, join(errors, "; "),
                   dump_super);
  if (*log_root != 0)
    return finding(device, "btrfs", VolumeState::kUnclean,
                   "it has a tree log to replay: it was not unmounted cleanly",
                   dump_super);
  return finding(device, "btrfs", VolumeState::kClean, "clean", dump_super);
}

VolumeFinding judgeNtfsVolume(const std::string& device,
                              const CommandResult& ntfsinfo) {
  // "\tVolume Flags: 0x0001 DIRTY": $Volume's flags, bit 0 the dirty bit.
  for (const std::string& line : split(ntfsinfo.Stdout, '\n')) {
    std::string_view text = trimSpace(line);
    if (!startsWith(text, "Volume Flags:")) continue;
    std::vector<std::string> f = fields(text.substr(13));
    std::optional<uint64_t> flags =
        f.empty() ? std::nullopt : superNumber(f[0]);
    if (!flags || !startsWith(f[0], "0x")) break;
    if (*flags & 1)
      return finding(device, "ntfs", VolumeState::kUnclean,
                     "Windows marked it dirty: it was not shut down cleanly, "
                     "or a disk check is scheduled for Windows' next start",
                     ntfsinfo);
    return finding(device, "ntfs", VolumeState::kClean, "clean", ntfsinfo);
  }
  return finding(device, "ntfs", VolumeState::kNotJudged,
                 toolFailure("ntfsinfo", ntfsinfo), ntfsinfo);
}

std::optional<VolumeFinding> readVolume(const std::string& device,
                                        const StopFlag* stop) {
  auto not_judged = [&](std::string type, std::string note) {
    return VolumeFinding{.Device = device,
                         .Type = std::move(type),
                         .State = VolumeState::kNotJudged,
                         .Note = std::move(note)};
  };
  if (lookPath("blkid").empty())
    return not_judged("", "blkid is not on this system to tell its type");
  // -p reads the device itself (no cache, nothing written).
  CommandResult blkid =
      runCommand(10s, "blkid", {"-p", "-o", "export", device}, stop);
  // Exit code 2: nothing blkid knows is on it.
  if (blkid.ExitCode == 2 && !outputCutShort(blkid)) return std::nullopt;
  const VolumeIdentity id = parseBlkidExport(blkid.Stdout);
  if (id.Type.empty()) {
    if (blkid.ExitCode == 0) return std::nullopt;  // a partition table only
    VolumeFinding f = not_judged("", toolFailure("blkid", blkid));
    f.Tool = blkid;
    return f;
  }
  VolumeFinding f;
  auto run = [&](const char* tool, std::vector<std::string> args,
                 std::chrono::seconds limit) -> std::optional<CommandResult> {
    if (lookPath(tool).empty()) return std::nullopt;
    return runCommand(limit, tool, std::move(args), stop);
  };
  const std::string& type = id.Type;
  if (type == "ext2" || type == "ext3" || type == "ext4") {
    if (auto r = run("dumpe2fs", {"-h", device}, 20s))
      f = judgeExtSuperblock(device, *r);
    else
      f = not_judged(type, "dumpe2fs is not on this system");
    f.Type = type;
  } else if (type == "xfs") {
    if (auto r = run("xfs_logprint", {"-t", device}, 60s))
      f = judgeXfsLog(device, *r);
    else
      f = not_judged(type, "xfs_logprint is not on this system");
  } else if (type == "btrfs") {
    if (auto r = run("btrfs", {"inspect-internal", "dump-super", device}, 20s))
      f = judgeBtrfsSuperblock(device, *r);
    else
      f = not_judged(type, "btrfs is not on this system");
  } else if (type == "ntfs") {
    // -f reads a volume marked dirty too; ntfsinfo opens it read-only
    // either way.
    if (auto r = run("ntfsinfo", {"-f", "-m", device}, 20s))
      f = judgeNtfsVolume(device, *r);
    else
      f = not_judged(type, "ntfsinfo is not on this system");
  } else if (type == "swap") {
    f = {.Device = device,
         .Type = type,
         .State = VolumeState::kOther,
         .Note = "swap space"};
  } else if (type == "crypto_LUKS" || type == "BitLocker") {
    f = not_judged(type,
                   "it is encrypted; what it holds cannot be read "
                   "without its key");
  } else if (id.Usage == "raid") {
    f = not_judged(type,
                   "it is a member of a volume group or array, which "
                   "is not assembled here");
  } else {
    f = not_judged(type, "there is no read-only check of " + type + " here");
  }
  f.Label = id.Label;
  return f;
}

DiagnosticResult judgeInstalledFilesystems(
    std::vector<VolumeFinding> found, std::vector<InventorySection>& inventory,
    std::string_view boot_medium) {
  DiagnosticResult result = {.Category = "Storage",
                             .Domain = kLinuxMaintenance,
                             .Name = "Filesystem capacity and mount health"};
  std::vector<std::string> errors, unclean, unjudged;
  int judged = 0;
  std::vector<std::vector<std::string>> rows;
  Value raw;
  for (const VolumeFinding& f : found) {
    const std::string line = named(f) + ": " + f.Note + ".";
    switch (f.State) {
      case VolumeState::kErrors:
        errors.push_back(line);
        ++judged;
        break;
      case VolumeState::kUnclean:
        unclean.push_back(line);
        ++judged;
        break;
      case VolumeState::kClean:
        ++judged;
        break;
      case VolumeState::kNotJudged:
        unjudged.push_back(line);
        break;
      case VolumeState::kOther:
        break;
    }
    rows.push_back({f.Device, f.Type, f.Label, stateText(f.State), f.Note});
    ValueRecord record{{{"device", f.Device},
                        {"type", f.Type},
                        {"label", f.Label},
                        {"state", stateText(f.State)},
                        {"note", f.Note}}};
    if (f.Tool) record.fields.emplace_back("command", toValue(*f.Tool));
    raw.push_back(std::move(record));
  }
  if (!errors.empty()) {
    result.Status = kFail;
    result.Summary = strprintf(
        "%zu filesystem(s) on this machine's drives have recorded errors.",
        errors.size());
    result.Recommended =
        "Check and repair the named filesystem(s) before returning the system "
        "to service.";
  } else if (!unclean.empty()) {
    result.Status = kWarning;
    result.Summary = strprintf(
        "%zu filesystem(s) on this machine's drives were not shut down "
        "cleanly.",
        unclean.size());
    result.Recommended =
        "Start the installed system once so that it completes the recovery, "
        "or check the named filesystem(s), before returning the system to "
        "service.";
  } else if (judged > 0) {
    result.Status = kPass;
    result.Summary = strprintf(
        "Reviewed the recorded state of %d filesystem(s) on this machine's "
        "drives.",
        judged);
  } else if (!unjudged.empty()) {
    result.Status = kIncomplete;
    result.Summary =
        "The filesystems on this machine's drives could not be judged.";
  } else {
    result.Status = kNotApplicable;
    result.Summary = "No filesystem was found on this machine's drives.";
  }
  std::vector<std::string> reason = errors;
  reason.insert(reason.end(), unclean.begin(), unclean.end());
  for (const std::string& line : unjudged)
    reason.push_back("Not judged: " + line);
  result.Reason = join(reason, " ");
  result.Details.push_back(
      "Started from the boot medium " +
      std::string(startsWith(boot_medium, "/dev/") ? "" : "/dev/") +
      std::string(boot_medium) +
      ": the live system's own filesystems and the boot medium are not this "
      "machine's and were not judged; the machine's filesystems were read "
      "from their devices, without mounting them.");
  inventory.push_back(
      {.Title = "Filesystems on this machine's drives",
       .Tables = {{.Title = "Recorded state",
                   .Columns = {"Device", "Type", "Label", "State", "Notes"},
                   .Rows = std::move(rows)}}});
  result.Raw = {{"volumes", std::move(raw)}};
  return result;
}

}  // namespace quav
