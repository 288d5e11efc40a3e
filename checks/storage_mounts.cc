// Capacity and mount state of the mounted filesystems; only the root
// filesystem is judged. Started from a boot medium, the machine's own
// filesystems are judged instead (storage_volumes.cc). Tested by
// tests/checks/storage_mounts_test.cc.
#include "checks/storage.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "checks/storage_internal.h"
#include "probe/host.h"
#include "probe/readers.h"
#include "probe/storage_io.h"
#include "probe/text.h"

namespace quav {
namespace {

constexpr char kMountTable[] = "/proc/self/mounts";

// Pseudo and kernel-interface filesystems that hold no data.
bool isExcludedType(std::string_view type) {
  for (std::string_view excluded :
       {"proc", "sysfs", "tmpfs", "devtmpfs", "devpts", "cgroup", "cgroup2",
        "securityfs", "pstore", "debugfs", "tracefs", "configfs", "fusectl",
        "mqueue", "hugetlbfs", "autofs"})
    if (type == excluded) return true;
  return false;
}

// The mount table writes a blank in a mount point as "\040"; no other
// escape is decoded.
std::string unescapeMountPoint(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 4) == "\\040") {
      out += ' ';
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Filesystems whose statfs waits on a server or a user-space daemon, and so
// may never return.
bool mayHang(std::string_view type) {
  for (std::string_view remote :
       {"nfs",   "nfs4", "cifs",      "smb3",   "smbfs", "ncpfs",   "9p",
        "afs",   "ceph", "glusterfs", "lustre", "fuse",  "fuseblk", "coda",
        "ocfs2", "gfs2", "orangefs",  "pvfs2",  "gpfs",  "beegfs",  "davfs"})
    if (type == remote) return true;
  return startsWith(type, "fuse.");
}

// True when `mount_point` or a directory above it is in `points`: looking
// the path up walks through those mounts.
bool atOrBelow(const std::string& mount_point,
               const std::set<std::string>& points) {
  if (points.empty()) return false;
  std::string_view path = mount_point;
  while (true) {
    if (points.count(std::string(path.empty() ? "/" : path))) return true;
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
  }
}

// A single path element that sysfs could name a device by.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Whole non-negative decimal numbers only; "" and "12x" are not numbers.
std::optional<uint64_t> wholeNumber(std::string_view text) {
  text = trimSpace(text);
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const uint64_t value = parseUint(text);
  // parseUint gives the largest value for digits past 64 bits.
  if (value == UINT64_MAX && text != "18446744073709551615")
    return std::nullopt;
  return value;
}

std::optional<uint64_t> readNumber(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return std::nullopt;
  return wholeNumber(text);
}

DiagnosticResult mountsResult(CheckStatus status, std::string summary) {
  return {.Category = "Storage",
          .Domain = kLinuxMaintenance,
          .Name = "Filesystem capacity and mount health",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

}  // namespace

std::string mountDeviceNumber(std::string_view mountinfo,
                              std::string_view source,
                              std::string_view mount_point,
                              std::string_view type) {
  // "36 25 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw": the device
  // number is the third field, the type and source follow the "-".
  for (const std::string& line : split(mountinfo, '\n')) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 7 || f[4] != mount_point) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size() || f[dash + 1] != type || f[dash + 2] != source)
      continue;
    const size_t colon = f[2].find(':');
    if (colon == std::string::npos) return {};
    std::optional<uint64_t> major = wholeNumber(f[2].substr(0, colon));
    std::optional<uint64_t> minor = wholeNumber(f[2].substr(colon + 1));
    // Major 0 is the kernel's anonymous devices (btrfs, overlay, tmpfs).
    if (!major || !minor || *major == 0) return {};
    return std::to_string(*major) + ":" + std::to_string(*minor);
  }
  return {};
}

namespace {

// The kernel's name for the block device that a mount source under /dev
// names ("/dev/sda2", "/dev/mapper/vg-root", "/dev/disk/by-uuid/…"), read
// under the host root; "" when it cannot be told. Only plain path elements
// are looked up, so the lookup stays in /dev, and a link is read, never
// followed: only the last element of its text is used.
std::string sourceKernelName(const std::string& source) {
  if (!startsWith(source, "/dev/")) return {};
  const std::string rest = source.substr(5);
  if (isPlainName(rest)) return rest;
  for (const std::string& element : split(rest, '/'))
    if (!isPlainName(element)) return {};
  if (startsWith(rest, "mapper/") && isPlainName(rest.substr(7))) {
    for (const std::string& entry : listDirectory(hostPath("/sys/block")))
      if (startsWith(entry, "dm-") &&
          readTrimmed(hostPath("/sys/block/" + entry + "/dm/name")) ==
              rest.substr(7))
        return entry;
  }
  const std::string link = readLinkText(hostPath(source));
  const std::string name = link.substr(link.rfind('/') + 1);
  return isPlainName(name) ? name : std::string();
}

std::optional<FilesystemErrors> readExt4Errors(const std::string& name) {
  if (!isPlainName(name)) return std::nullopt;
  const std::string dir = "/sys/fs/ext4/" + name;
  std::optional<uint64_t> count = readNumber(hostPath(dir + "/errors_count"));
  if (!count) return std::nullopt;
  return FilesystemErrors{
      .SysfsDir = dir,
      .Count = *count,
      .FirstTime = readNumber(hostPath(dir + "/first_error_time")),
      .LastTime = readNumber(hostPath(dir + "/last_error_time"))};
}

// btrfs keeps five error counters per member device until they are reset
// (devinfo/<id>/error_stats, "write_errs 0" lines); the filesystem is
// found by the member device that the mount source names.
std::optional<FilesystemErrors> readBtrfsErrors(const std::string& name) {
  if (!isPlainName(name)) return std::nullopt;
  constexpr const char* kCounters[] = {"write_errs", "read_errs", "flush_errs",
                                       "corruption_errs", "generation_errs"};
  for (const std::string& fsid : listDirectory(hostPath("/sys/fs/btrfs"))) {
    const std::string dir = "/sys/fs/btrfs/" + fsid;
    if (fsid == "features" ||
        readLinkText(hostPath(dir + "/devices/" + name)).empty())
      continue;
    FilesystemErrors record{.SysfsDir = dir};
    for (const char* counter : kCounters)
      record.Counters.push_back({counter, 0});
    bool any = false;
    for (const std::string& id : listDirectory(hostPath(dir + "/devinfo"))) {
      std::map<std::string, std::string> stats = readKeyValueFile(
          hostPath(dir + "/devinfo/" + id + "/error_stats"), ' ');
      std::vector<uint64_t> values;
      for (const char* counter : kCounters)
        if (std::optional<uint64_t> v = wholeNumber(stats[counter]))
          values.push_back(*v);
      // "invalid" until the kernel has read the stored counters.
      if (values.size() != std::size(kCounters)) continue;
      any = true;
      for (size_t i = 0; i < values.size(); ++i) {
        record.Counters[i].second =
            saturatingAdd(record.Counters[i].second, values[i]);
        record.Count = saturatingAdd(record.Count, values[i]);
      }
    }
    if (!any) return std::nullopt;
    return record;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FilesystemErrors> readFilesystemErrors(
    std::string_view mountinfo, const std::string& source,
    const std::string& mount_point, const std::string& type) {
  if (type == "btrfs") return readBtrfsErrors(sourceKernelName(source));
  if (type != "ext4" && type != "ext3" && type != "ext2") return std::nullopt;
  // ext4 names the filesystem after its block device. The device number
  // finds it whatever the source is called (/dev/root included); only the
  // last element of the /sys/dev/block link is used.
  std::string name;
  const std::string number =
      mountDeviceNumber(mountinfo, source, mount_point, type);
  if (!number.empty()) {
    const std::string link = readLinkText(hostPath("/sys/dev/block/" + number));
    name = link.substr(link.rfind('/') + 1);
  }
  if (!isPlainName(name)) name = sourceKernelName(source);
  return readExt4Errors(name);
}

namespace {

// What the review has found so far.
struct Review {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> issues, unavailable;
  Value error_records;  // null when no filesystem keeps a record
  std::optional<FilesystemErrors> root_errors;
  std::string root_read_error;
  bool fail = false, warning = false, root_unavailable = false;
  bool stopped = false;
  int reviewed = 0;
};

void keepErrorRecord(Review& review, const std::vector<std::string>& f,
                     const std::string& mount_point,
                     const FilesystemErrors& record) {
  ValueRecord raw{{{"device", f[0]},
                   {"mount", mount_point},
                   {"sysfs", record.SysfsDir},
                   {"errors_count", record.Count}}};
  for (const auto& [counter, value] : record.Counters)
    raw.fields.emplace_back(counter, value);
  if (record.FirstTime)
    raw.fields.emplace_back("first_error_time", *record.FirstTime);
  if (record.LastTime)
    raw.fields.emplace_back("last_error_time", *record.LastTime);
  review.error_records.push_back(std::move(raw));
}

// The root's error record as a technician reads it. btrfs counts per device
// until the counters are reset, repaired errors included; ext4 until fsck.
std::string errorRecordIssue(const FilesystemErrors& record) {
  if (record.Counters.empty())
    return strprintf(
        "Root filesystem has recorded %llu error(s) since it was last "
        "checked.",
        static_cast<unsigned long long>(record.Count));
  std::vector<std::string> counts;
  for (const auto& [counter, value] : record.Counters)
    counts.push_back(strprintf("%s %llu",
                               counter.substr(0, counter.find('_')).c_str(),
                               static_cast<unsigned long long>(value)));
  return "Root filesystem devices have counted errors: " + join(counts, ", ") +
         " since the counters were last reset; after the repair, \"btrfs "
         "device stats --reset /\" clears them.";
}

// Reads the root directory as anything on the machine would. A filesystem
// the kernel has stopped keeps answering statfs and stays "rw" in the mount
// table; only reading it shows the failure.
void probeRoot(Review& review, const RootProbeFunction& probe_root,
               const std::string& mount_point) {
  DirectoryProbe probe = probe_root(mount_point);
  if (probe.Stopped) {
    review.stopped = true;
    return;
  }
  review.root_read_error = probe.error.message;
  if (probe.TimedOut) {
    review.root_unavailable = true;
    review.unavailable.push_back(
        "The root filesystem did not answer a directory read within 5 "
        "seconds.");
  } else if (probe.error.system_errno == EIO) {
    review.issues.push_back(
        "Root filesystem returns I/O errors: the kernel has stopped it.");
    review.fail = true;
  }
}

void judgeRootSpace(Review& review, double free_percent, bool read_only) {
  // Both thresholds are strict: exactly 10.0 % passes, 2.0 % warns.
  if (free_percent < 10.0) {
    review.issues.push_back(
        strprintf("Root filesystem has only %.1f%% free.", free_percent));
    if (free_percent < 2.0)
      review.fail = true;
    else
      review.warning = true;
  }
  if (read_only) {
    review.issues.push_back("Root filesystem is mounted read-only.");
    review.fail = true;
  }
}

DiagnosticResult reviewResult(Review& review) {
  if (review.root_errors && review.root_errors->Count > 0) {
    review.issues.push_back(errorRecordIssue(*review.root_errors));
    review.fail = true;
  }
  DiagnosticResult result;
  if (review.fail) {
    result = mountsResult(kFail,
                          "The root filesystem has a critical capacity or "
                          "mount-state problem.");
    result.Recommended =
        "Correct the root filesystem condition before returning the system "
        "to service.";
  } else if (review.root_unavailable) {
    result = mountsResult(kIncomplete,
                          "The root filesystem capacity could not be read.");
  } else if (review.warning) {
    result = mountsResult(kWarning, "The root filesystem has low free space.");
    result.Recommended =
        "Free disk space and confirm the root filesystem remains above the "
        "service threshold.";
  } else {
    result = mountsResult(
        kPass, strprintf("Reviewed capacity and mount state for %d persistent "
                         "filesystem(s).",
                         review.reviewed));
  }
  review.issues.insert(review.issues.end(), review.unavailable.begin(),
                       review.unavailable.end());
  result.Reason = join(review.issues, " ");
  return result;
}

}  // namespace

DiagnosticResult reviewFilesystems(const std::string& mounts,
                                   const StatFSFunction& stat_fs,
                                   std::vector<InventorySection>& inventory,
                                   const FilesystemErrorsFunction& errors,
                                   const RootProbeFunction& probe_root,
                                   const StopFlag* stop) {
  const std::vector<std::string> lines = split(mounts, '\n');
  // Later lines are mounted later, so the last line for a mount point is
  // what a path lookup reaches there. Network, FUSE and automount mounts
  // are noted because looking up any path at or below them may wait on a
  // server: an automount point starts its mount when statfs reaches it.
  std::map<std::string, std::string> top_type;
  std::set<std::string> slow_points;
  for (const std::string& line : lines) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 4) continue;
    std::string mount_point = unescapeMountPoint(f[1]);
    if (mayHang(f[2]) || f[2] == "autofs") slow_points.insert(mount_point);
    top_type[std::move(mount_point)] = f[2];
  }

  std::set<std::string> handled;
  Review review;
  for (const std::string& line : lines) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 4) continue;
    const std::string mount_point = unescapeMountPoint(f[1]);
    if (isExcludedType(f[2])) continue;
    // Only the first line for a mount point counts, even when its statfs
    // fails (a bind mount listed twice is one filesystem).
    if (!handled.insert(mount_point).second) continue;
    // An automount point on top that has not been mounted: statfs would
    // start the mount (perhaps of a share that is gone), and what it would
    // mount is not in use now.
    if (top_type[mount_point] == "autofs") continue;
    if (stopRequested(stop)) {
      review.stopped = true;
      break;
    }
    const bool is_root = mount_point == "/";
    if (errors) {
      if (std::optional<FilesystemErrors> record = errors(f[0], f[1], f[2])) {
        keepErrorRecord(review, f, mount_point, *record);
        // The mount table and statfs still say read-write after the kernel
        // has stopped a filesystem over an error; its own count does not.
        if (is_root) review.root_errors = std::move(record);
      }
    }
    if (is_root && probe_root) {
      probeRoot(review, probe_root, mount_point);
      if (review.stopped) break;
    }
    Result<FSStats> stats = stat_fs(
        mount_point, mayHang(f[2]) || atOrBelow(mount_point, slow_points));
    // A statfs given up for the stop says nothing about the filesystem.
    if (stats.error && !stats.value.TimedOut && stopRequested(stop)) {
      review.stopped = true;
      break;
    }
    const bool read_only = ("," + f[3] + ",").find(",ro,") != std::string::npos;
    if (stats.value.TimedOut) {
      // Listed as unavailable, not silently left out: a share that does not
      // answer is worth the technician's attention.
      review.rows.push_back({f[0], mount_point, f[2], "unavailable",
                             "unavailable", "unavailable",
                             read_only ? "true" : "false"});
      review.unavailable.push_back("The filesystem at " + quoted(mount_point) +
                                   " did not answer within 5 seconds; its "
                                   "capacity is unavailable.");
      if (is_root) review.root_unavailable = true;
      if (is_root && read_only) judgeRootSpace(review, 100.0, true);
      continue;
    }
    if (stats.error || stats.value.TotalBytes == 0) continue;
    ++review.reviewed;
    const double free_percent =
        static_cast<double>(stats.value.AvailableBytes) * 100.0 /
        static_cast<double>(stats.value.TotalBytes);
    review.rows.push_back(
        {f[0], mount_point, f[2], humanBytes(stats.value.TotalBytes),
         humanBytes(stats.value.AvailableBytes),
         strprintf("%.1f%%", free_percent), read_only ? "true" : "false"});
    if (is_root) judgeRootSpace(review, free_percent, read_only);
  }
  Value raw_rows;  // null when no filesystem was reviewed
  for (const auto& row : review.rows) raw_rows.push_back(Value(row));
  DiagnosticResult result = reviewResult(review);
  inventory.push_back(
      {.Title = "Mounted filesystems",
       .Tables = {{.Title = "Filesystem capacity",
                   .Columns = {"Device", "Mount", "Type", "Total", "Free",
                               "Free %", "Read-only"},
                   .Rows = std::move(review.rows)}}});
  result.Raw = {{"mounts", mounts}, {"rows", std::move(raw_rows)}};
  if (!review.error_records.isNull())
    result.Raw["filesystem_errors"] = std::move(review.error_records);
  if (!review.root_read_error.empty())
    result.Raw["root_read_error"] = review.root_read_error;
  if (review.stopped && stop)
    result =
        stoppedResult(std::move(result), stop->signalNumber(),
                      strprintf("reviewing %d filesystem(s)", review.reviewed));
  return result;
}

namespace {

// From a boot medium: every partition of the machine's own drives, read
// from the device; the mount table is the live system's and is not judged.
DiagnosticResult reviewMachineFilesystems(Runner& runner) {
  std::vector<VolumeFinding> found;
  int read = 0;
  for (const BlockDevice& drive : checkedDrives(runner)) {
    for (const std::string& name : drivePartitions(drive)) {
      if (stopRequested(runner.Stop)) {
        DiagnosticResult result = judgeInstalledFilesystems(
            std::move(found), runner.RunData.Inventory, runner.BootMedium);
        return stoppedResult(std::move(result), runner.Stop->signalNumber(),
                             strprintf("reading %d partition(s)", read));
      }
      ++read;
      if (std::optional<VolumeFinding> f =
              readVolume("/dev/" + name, runner.Stop))
        found.push_back(std::move(*f));
    }
  }
  return judgeInstalledFilesystems(std::move(found), runner.RunData.Inventory,
                                   runner.BootMedium);
}

}  // namespace

DiagnosticResult testFilesystemHealth(Runner& runner) {
  const auto start = std::chrono::steady_clock::now();
  if (!runner.BootMedium.empty()) {
    DiagnosticResult result = reviewMachineFilesystems(runner);
    result.DurationSeconds = secondsSince(start);
    return result;
  }
  Result<std::string> mounts = readWholeFile(hostPath(kMountTable));
  DiagnosticResult result;
  if (mounts.error) {
    result = mountsResult(kIncomplete,
                          "Mounted filesystems could not be enumerated.");
    result.Reason = mounts.error.message;
  } else {
    // Without mountinfo only plainly named devices find their records.
    Result<std::string> mountinfo =
        readWholeFile(hostPath("/proc/self/mountinfo"));
    result = reviewFilesystems(
        mounts.value,
        [stop = runner.Stop](const std::string& mount_point, bool may_hang) {
          std::string path = hostPath(mount_point);
          return may_hang ? statFSWithin(path, kRemoteStatFSLimit, statFS, stop)
                          : statFS(path);
        },
        runner.RunData.Inventory,
        [&mountinfo](const std::string& source, const std::string& mount_point,
                     const std::string& type) {
          return readFilesystemErrors(mountinfo.value, source, mount_point,
                                      type);
        },
        [stop = runner.Stop](const std::string& mount_point) {
          return probeDirectoryWithin(hostPath(mount_point), kRemoteStatFSLimit,
                                      stop);
        },
        runner.Stop);
  }
  result.DurationSeconds = secondsSince(start);
  return result;
}

}  // namespace quav
