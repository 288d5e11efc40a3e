// Capacity and mount state of the mounted filesystems; only the root
// filesystem is judged. Tested by tests/checks/storage_mounts_test.cc.
#include "checks/storage.h"

#include <chrono>
#include <set>

#include "checks/storage_internal.h"
#include "probe/host.h"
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
       {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "afs", "ceph",
        "glusterfs", "lustre", "fuse", "fuseblk"})
    if (type == remote) return true;
  return startsWith(type, "fuse.");
}

DiagnosticResult mountsResult(CheckStatus status, std::string summary) {
  return {.Category = "Storage",
          .Domain = kLinuxMaintenance,
          .Name = "Filesystem capacity and mount health",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

}  // namespace

DiagnosticResult reviewFilesystems(const std::string& mounts,
                                   const StatFSFunction& stat_fs,
                                   std::vector<InventorySection>& inventory) {
  std::set<std::string> handled;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> issues, unavailable;
  bool fail = false, warning = false, root_unavailable = false;
  int reviewed = 0;
  for (const std::string& line : split(mounts, '\n')) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 4) continue;
    const std::string mount_point = unescapeMountPoint(f[1]);
    if (isExcludedType(f[2])) continue;
    // Only the first line for a mount point counts, even when its statfs
    // fails (a bind mount listed twice is one filesystem).
    if (!handled.insert(mount_point).second) continue;
    Result<FSStats> stats = stat_fs(mount_point, f[2]);
    const bool read_only = ("," + f[3] + ",").find(",ro,") != std::string::npos;
    if (stats.value.TimedOut) {
      // Listed as unavailable, not silently left out: a share that does not
      // answer is worth the technician's attention.
      rows.push_back({f[0], mount_point, f[2], "unavailable", "unavailable",
                      "unavailable", read_only ? "true" : "false"});
      unavailable.push_back("The filesystem at " + quoted(mount_point) +
                            " did not answer within 5 seconds; its capacity "
                            "is unavailable.");
      if (mount_point == "/") root_unavailable = true;
      if (mount_point == "/" && read_only) {
        issues.push_back("Root filesystem is mounted read-only.");
        fail = true;
      }
      continue;
    }
    if (stats.error || stats.value.TotalBytes == 0) continue;
    ++reviewed;
    const double free_percent =
        static_cast<double>(stats.value.AvailableBytes) * 100.0 /
        static_cast<double>(stats.value.TotalBytes);
    rows.push_back({f[0], mount_point, f[2], humanBytes(stats.value.TotalBytes),
                    humanBytes(stats.value.AvailableBytes),
                    strprintf("%.1f%%", free_percent),
                    read_only ? "true" : "false"});
    if (mount_point != "/") continue;
    // Both thresholds are strict: exactly 10.0 % passes, 2.0 % warns.
    if (free_percent < 10.0) {
      issues.push_back(
          strprintf("Root filesystem has only %.1f%% free.", free_percent));
      if (free_percent < 2.0)
        fail = true;
      else
        warning = true;
    }
    if (read_only) {
      issues.push_back("Root filesystem is mounted read-only.");
      fail = true;
    }
  }
  Value raw_rows;  // null when no filesystem was reviewed
  for (const auto& row : rows) raw_rows.push_back(Value(row));
  inventory.push_back(
      {.Title = "Mounted filesystems",
       .Tables = {{.Title = "Filesystem capacity",
                   .Columns = {"Device", "Mount", "Type", "Total", "Free",
                               "Free %", "Read-only"},
                   .Rows = std::move(rows)}}});

  DiagnosticResult result;
  if (fail) {
    result = mountsResult(kFail,
                          "The root filesystem has a critical capacity or "
                          "mount-state problem.");
    result.Recommended =
        "Correct the root filesystem condition before returning the system "
        "to service.";
  } else if (root_unavailable) {
    result = mountsResult(kIncomplete,
                          "The root filesystem capacity could not be read.");
  } else if (warning) {
    result = mountsResult(kWarning, "The root filesystem has low free space.");
    result.Recommended =
        "Free disk space and confirm the root filesystem remains above the "
        "service threshold.";
  } else {
    result = mountsResult(
        kPass, strprintf("Reviewed capacity and mount state for %d persistent "
                         "filesystem(s).",
                         reviewed));
  }
  issues.insert(issues.end(), unavailable.begin(), unavailable.end());
  result.Reason = join(issues, " ");
  result.Raw = {{"mounts", mounts}, {"rows", std::move(raw_rows)}};
  return result;
}

DiagnosticResult testFilesystemHealth(Runner& runner) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> mounts = readWholeFile(hostPath(kMountTable));
  DiagnosticResult result;
  if (mounts.error) {
    result = mountsResult(kIncomplete,
                          "Mounted filesystems could not be enumerated.");
    result.Reason = mounts.error.message;
  } else {
    result = reviewFilesystems(
        mounts.value,
        [](const std::string& mount_point, const std::string& type) {
          std::string path = hostPath(mount_point);
          return mayHang(type) ? statFSWithin(path, kRemoteStatFSLimit)
                               : statFS(path);
        },
        runner.RunData.Inventory);
  }
  result.DurationSeconds = secondsSince(start);
  return result;
}

}  // namespace quav
