// Storage checks: the physical drives and their inventory, native drive
// health through smartctl, read-only sampling of every drive, filesystem
// capacity and mount state, and a write/read/hash test of the storage under
// the output directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "probe/command.h"
#include "probe/readers.h"
#include "probe/value.h"

namespace quav {

// One whole physical block device from /sys/block.
struct BlockDevice {
  std::string Name{};       // entry under /sys/block: "sda", "nvme0n1"
  std::string Path{};       // device node: "/dev/sda"
  uint64_t Size = 0;        // bytes: the 512-byte sector count times 512
  std::string Model{};      // device/model, trimmed; "" when absent
  std::string Serial{};     // device/serial, trimmed
  std::string Vendor{};     // device/vendor, trimmed
  bool Rotational = false;  // queue/rotational reads exactly "1"
};

// The record kept in Raw, keyed by the field names themselves ("Name",
// "Path", "Size", ...).
Value toValue(const BlockDevice& device);

// Returns the physical drives under /sys/block sorted by name: virtual,
// mapper, software-RAID, optical and floppy devices (by name prefix) and
// entries of size 0 are left out. Empty when /sys/block cannot be listed.
std::vector<BlockDevice> physicalBlockDevices();

// True when `device` is the drive named by `boot_medium` ("/dev/sdb" or
// "sdb"); never when `boot_medium` is empty.
bool isBootMedium(const BlockDevice& device, std::string_view boot_medium);
// The drives the drive checks judge: physicalBlockDevices() without the
// runner's boot medium.
std::vector<BlockDevice> checkedDrives(const Runner& runner);
// Adds the line naming the boot medium that `checkedDrives` left out to
// `result`'s Details; nothing when none was.
void noteBootMedium(const Runner& runner, DiagnosticResult& result);

// True when an entry of /sys/block with this name is never a physical drive.
bool isVirtualBlockName(std::string_view name);

// "Storage inventory": the drives as an inventory section, lsblk's JSON in
// Raw. INFO with drives, INCOMPLETE without.
DiagnosticResult testStorageInventory(Runner& runner);
// The "Physical storage" section for `devices` (one row per drive; the
// boot medium's Media cell says so).
InventorySection storageSection(const std::vector<BlockDevice>& devices,
                                std::string_view boot_medium = "");
// The inventory result for `devices` and lsblk's record; a Details line
// names the boot medium when it is among them.
DiagnosticResult judgeStorageInventory(const std::vector<BlockDevice>& devices,
                                       const CommandResult& lsblk,
                                       std::string_view boot_medium = "");

// "SMART and native drive health" through `smartctl -H -A -j <device>`.
DiagnosticResult testSMART(Runner& runner);

// Returns object[outer][inner] when `object` is a JSON object whose member
// `outer` is an object whose member `inner` is a number; 0 in every other
// case.
double nestedNumber(const nlohmann::json& object, std::string_view outer,
                    std::string_view inner);

enum class DriveHealth { kHealthy, kFailed, kIncomplete };
struct SmartVerdict {
  DriveHealth Health = DriveHealth::kIncomplete;
  std::string Detail{};  // the drive's Details line
};
// Judges one drive from its smartctl run (stdout is smartctl's JSON).
SmartVerdict judgeSmartDrive(const BlockDevice& device,
                             const CommandResult& smartctl);
// The check's result from the drives and their smartctl runs, in order
// (`runs` has one record per device).
DiagnosticResult judgeSMART(const std::vector<BlockDevice>& devices,
                            const std::vector<CommandResult>& runs);

// Read positions for sampling a drive, in reading order.
struct DriveSampleOffsets {
  std::vector<uint64_t> Offsets{};  // distinct byte offsets
  int Generated = 0;  // positions generated before repeats were dropped
};
// Up to 52 positions (24 evenly spaced, 24 pseudo-random seeded by the size,
// 4 landmarks), aligned down to 4096 bytes and kept inside the drive; the
// single position 0 when `read_size` is at least `drive_size`.
DriveSampleOffsets driveSampleOffsets(uint64_t drive_size, uint64_t read_size);

// One drive's read-sampling outcome.
struct DriveReadResult {
  std::string Device{};
  std::string Model{};
  std::string Serial{};
  int Generated = 0;
  int Unique = 0;
  int Completed = 0;               // reads that returned the whole 1 MiB
  uint64_t BytesRead = 0;          // Completed times 1 MiB
  double AverageMS = 0;            // over completed reads; 0 when none
  double MaximumMS = 0;            // over all reads, failed ones included
  int ReadErrors = 0;              // reads that failed or came back short
  bool Incomplete = false;         // the drive could not be opened
  std::string IncompleteReason{};  // the open error
};
// The record kept in Raw ("device", "model", ..., "incomplete_reason" only
// when set).
Value toValue(const DriveReadResult& result);

// Size of each sample read: 1 MiB.
inline constexpr uint64_t kDriveSampleBytes = 1048576;
// Opens `device` read-only (through hostPath) and reads 1 MiB at each of its
// sample positions into one reused buffer, timing every read; stops before
// the next read once `stop` is requested. `positions` (may be null) gets
// the number of positions read so far.
DriveReadResult sampleDrive(const BlockDevice& device,
                            const StopFlag* stop = nullptr,
                            std::atomic<uint64_t>* positions = nullptr);
// "Non-destructive physical-drive read sampling".
DiagnosticResult testPhysicalDriveRead(Runner& runner);
// The check's result from the per-drive outcomes (none: no drives).
DiagnosticResult judgeDriveReads(const std::vector<DriveReadResult>& drives);

// statFS as the filesystem check calls it: the mount point, and whether the
// call may wait on a server or an automount daemon (and so must be bounded
// in time); tests pass fixed answers.
using StatFSFunction = std::function<Result<FSStats>(
    const std::string& mount_point, bool may_hang)>;
// How long a network or FUSE filesystem may take to answer statfs.
inline constexpr std::chrono::seconds kRemoteStatFSLimit{5};

// The kernel's own record of errors on a mounted filesystem, kept on disk:
// ext2/3/4 count errors until the next fsck (/sys/fs/ext4/<device>), btrfs
// counts device errors per member until they are reset
// (/sys/fs/btrfs/<fsid>/devinfo/<id>/error_stats).
struct FilesystemErrors {
  std::string SysfsDir{};  // "/sys/fs/ext4/nvme0n1p2", "/sys/fs/btrfs/<fsid>"
  uint64_t Count = 0;      // errors_count; for btrfs the counters' sum
  std::optional<uint64_t> FirstTime{}, LastTime{};  // seconds since 1970
  // btrfs: each counter summed over the member devices ("read_errs", ...)
  std::vector<std::pair<std::string, uint64_t>> Counters{};
};
// The record of the filesystem on one mount line, from its fields as the
// mount table writes them (source, escaped mount point, type); none when
// the type keeps no record or it cannot be read.
using FilesystemErrorsFunction = std::function<std::optional<FilesystemErrors>(
    const std::string& source, const std::string& mount_point,
    const std::string& type)>;
// Reads that record from sysfs under the host root. An ext4 device is found
// by its number in `mountinfo` (the text of /proc/self/mountinfo), so any
// source name finds it, /dev/root included; failing that, and for btrfs,
// by the device that the source names under /dev.
std::optional<FilesystemErrors> readFilesystemErrors(
    std::string_view mountinfo, const std::string& source,
    const std::string& mount_point, const std::string& type);
// The device number "major:minor" that `mountinfo` gives for the mount line
// (source, escaped mount point, type); "" when no line matches or the
// number is not a block device's.
std::string mountDeviceNumber(std::string_view mountinfo,
                              std::string_view source,
                              std::string_view mount_point,
                              std::string_view type);

// Reads the root directory of the filesystem at a mount point (the
// mount table's path), bounded in time like statfs; tests pass answers.
using RootProbeFunction =
    std::function<DirectoryProbe(const std::string& mount_point)>;

// "Filesystem capacity and mount health" for /proc/self/mounts.
DiagnosticResult testFilesystemHealth(Runner& runner);
// Reviews the mount table text `mounts`, querying each mount point through
// `stat_fs`, when given each filesystem's error record through `errors` and
// the root filesystem through `probe_root`; appends the "Mounted
// filesystems" section to `inventory`. Once `stop` is requested no further
// mount is queried and the rows so far make a stopped result.
DiagnosticResult reviewFilesystems(const std::string& mounts,
                                   const StatFSFunction& stat_fs,
                                   std::vector<InventorySection>& inventory,
                                   const FilesystemErrorsFunction& errors = {},
                                   const RootProbeFunction& probe_root = {},
                                   const StopFlag* stop = nullptr);

// Started from a boot medium, the running system is not the one installed
// on this machine: the filesystem check then judges what the filesystems on
// this machine's own drives record about themselves, read from the devices
// without mounting them or writing to them.
enum class VolumeState {
  kClean,      // nothing recorded that needs attention
  kUnclean,    // not unmounted cleanly: a journal or log waits to be replayed
  kErrors,     // the filesystem has recorded errors
  kNotJudged,  // no tool here can read what it records, or the read failed
  kOther,      // not a filesystem (swap)
};
struct VolumeFinding {
  std::string Device{};  // "/dev/nvme0n1p2"
  std::string Type{};    // blkid's TYPE: "ext4", "xfs", "swap"
  std::string Label{};
  VolumeState State = VolumeState::kNotJudged;
  std::string Note{};  // what it records, or why it was not judged
  std::optional<CommandResult> Tool{};  // the run the state was read from
};

// The device names under /dev of the partitions of `drive` in name order,
// or the drive's own name when it has no partitions.
std::vector<std::string> drivePartitions(const BlockDevice& drive);

// TYPE, USAGE and LABEL from `blkid -p -o export` ("KEY=value" lines).
struct VolumeIdentity {
  std::string Type{}, Usage{}, Label{};
};
VolumeIdentity parseBlkidExport(std::string_view text);

// One filesystem judged from `dumpe2fs -h`: errors counted or flagged,
// a journal needing recovery or a "not clean" state, else clean.
VolumeFinding judgeExtSuperblock(const std::string& device,
                                 const CommandResult& dumpe2fs);
// An XFS judged from `xfs_logprint -t`: a log whose head and tail differ
// ("state: <DIRTY>") waits to be replayed.
VolumeFinding judgeXfsLog(const std::string& device,
                          const CommandResult& logprint);
// A btrfs judged from `btrfs inspect-internal dump-super`: the error flag,
// a superblock checksum that does not match, a tree log left to replay.
VolumeFinding judgeBtrfsSuperblock(const std::string& device,
                                   const CommandResult& dump_super);
// An NTFS judged from `ntfsinfo -f -m`: $Volume's dirty flag, which Windows
// sets while the volume is in use and when it schedules a check.
VolumeFinding judgeNtfsVolume(const std::string& device,
                              const CommandResult& ntfsinfo);
// Identifies the partition `device` and reads it with its type's tool;
// none when it holds nothing blkid knows (a partition table, free space).
std::optional<VolumeFinding> readVolume(const std::string& device,
                                        const StopFlag* stop = nullptr);
// The check's result for the machine's partitions as read, with the
// "Filesystems on this machine's drives" section appended to `inventory`.
DiagnosticResult judgeInstalledFilesystems(
    std::vector<VolumeFinding> found, std::vector<InventorySection>& inventory,
    std::string_view boot_medium);

// "Disk write/read/hash verification" in runner.OutputDir.
DiagnosticResult testDiskWriteRead(Runner& runner);

}  // namespace quav
