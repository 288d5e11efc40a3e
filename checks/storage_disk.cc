// Disk write/read/hash verification: a temporary file of a known pattern in
// the output directory, flushed, read back and compared by SHA-256. Tested
// by tests/checks/storage_disk_test.cc.
#include "checks/storage_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "checks/storage.h"
#include "checks/storage_internal.h"
#include "probe/files.h"
#include "probe/part_sysfs.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

constexpr int kMaxSizeMB = 2048;

DiagnosticResult diskResult(CheckStatus status, std::string summary,
                            std::string reason = {}) {
  return {.Category = "Storage",
          .Domain = kBurnInStability,
          .Name = "Disk write/read/hash verification",
          .Status = std::move(status),
          .Summary = std::move(summary),
          .Reason = std::move(reason)};
}

// Removes the test file on every way out once it has been created.
class RemoveOnExit {
 public:
  RemoveOnExit(int dir_fd, std::string name)
      : dir_fd_(dir_fd), name_(std::move(name)) {}
  ~RemoveOnExit() { unlinkat(dir_fd_, name_.c_str(), 0); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  int dir_fd_;
  std::string name_;
};

// A full file system or quota is not a storage fault: the test could not
// run, which says nothing about the drive.
bool outOfSpace(const Error& error) {
  return error.system_errno == ENOSPC || error.system_errno == EDQUOT ||
         error.system_errno == EFBIG;
}

DiagnosticResult ranOutOfSpace(const Error& error) {
  return diskResult(
      kIncomplete,
      "The file system ran out of space during the temporary disk test.",
      error.message);
}

// INCOMPLETE when the output directory's file system has less free space
// than the file and a margin; nothing when there is enough, or when the
// figure cannot be had (the create then speaks for itself).
std::optional<DiagnosticResult> tooLittleSpace(const std::string& output_dir,
                                               int size_mb,
                                               const DiskTestHooks& hooks) {
  Result<uint64_t> free_bytes =
      hooks.FreeSpace ? hooks.FreeSpace(output_dir) : freeSpace(output_dir);
  const uint64_t needed =
      static_cast<uint64_t>(size_mb) * kDiskChunkBytes + kDiskTestSpareBytes;
  if (free_bytes.error || free_bytes.value >= needed) return std::nullopt;
  return diskResult(
      kIncomplete,
      strprintf("The temporary disk test needs %d MB of free space; %s is "
                "available.",
                static_cast<int>(needed / kDiskChunkBytes),
                humanBytes(free_bytes.value).c_str()));
}

struct ReadBack {
  uint64_t Bytes = 0;
  std::string Sha256Hex{};
  Error error{};
  bool Stopped = false;
};

// Copies the whole file into a SHA-256 digest, counting the bytes; `stop`
// is looked at before every chunk. `read` (may be null) gets the bytes read
// so far after each chunk.
ReadBack readBack(const FileHandle& file, const std::string& path,
                  const StopFlag* stop, std::atomic<uint64_t>* read) {
  ReadBack out;
  Sha256 sha;
  auto buffer = std::make_unique_for_overwrite<char[]>(kDiskChunkBytes);
  while (true) {
    if (stopRequested(stop)) {
      out.Stopped = true;
      return out;
    }
    ReadOutcome piece = readFull(file, path, buffer.get(), kDiskChunkBytes);
    sha.update(buffer.get(), piece.Bytes);
    out.Bytes += piece.Bytes;
    if (read) read->store(out.Bytes, std::memory_order_relaxed);
    if (piece.error) {
      out.error = piece.error;
      break;
    }
    if (piece.Bytes < kDiskChunkBytes) break;  // end of the file
  }
  out.Sha256Hex = sha.hexDigest();
  return out;
}

DiagnosticResult digestUnavailable() {
  return diskResult(kIncomplete,
                    "The temporary disk test could not compute SHA-256 "
                    "digests.",
                    "libcrypto did not complete a SHA-256 digest");
}

}  // namespace

int diskTestSizeMB(const SessionConfig& config) {
  int size_mb = config.DiskTestMB;
  if (size_mb < 1)
    size_mb = config.ScanType == "quick" || config.ScanType.empty() ? 128 : 256;
  return std::min(size_mb, kMaxSizeMB);
}

DiagnosticResult runDiskWriteRead(const std::string& output_dir, int size_mb,
                                  const DiskTestHooks& hooks,
                                  const StopFlag* stop, ProgressSink* progress,
                                  int dir_fd) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto finish = [&](DiagnosticResult result) {
    result.DurationSeconds = secondsSince(start);
    return result;
  };
  auto interrupted = [&] {
    return finish(
        interruptedResult(diskResult(kIncomplete, ""), stop->signalNumber()));
  };
  size_mb = std::max(size_mb, 0);
  if (auto refused = tooLittleSpace(output_dir, size_mb, hooks))
    return finish(std::move(*refused));
  const std::string path = output_dir + "/" + kDiskTestFileName;
  // The file is made, read and removed relative to the directory itself:
  // the directories above it may belong to the invoking user, who could
  // swap one while root writes.
  FileHandle own_dir;
  std::string name = kDiskTestFileName;
  if (dir_fd < 0) {
    own_dir = FileHandle(
        open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    dir_fd = own_dir.isOpen() ? own_dir.get() : AT_FDCWD;
    // Without the directory, the create below fails and says why.
    if (!own_dir.isOpen()) name = path;
  }
  // Never through a symbolic link: the directory may belong to the invoking
  // user, and a planted link would make root truncate another file.
  FileIdentity identity;
  Result<int> created = createOutputFileAt(dir_fd, name, path, 0600, &identity);
  if (created.error)
    return finish(diskResult(
        kIncomplete, "The temporary disk test file could not be created.",
        created.error.message));
  RemoveOnExit remove_file(dir_fd, name);
  FileHandle file(created.value);

  const uint64_t expected = static_cast<uint64_t>(size_mb) * kDiskChunkBytes;
  if (progress)
    progress->beginPhase(
        {.Kind = WorkKind::kDiskTest, .Label = "write", .Total = expected});
  const auto write_start = Clock::now();
  PatternWrite written =
      writeDiskPattern(file, path, size_mb, hooks.Flush, stop, hooks.WriteError,
                       progress ? &progress->Done : nullptr);
  if (written.Stopped) return interrupted();
  if (outOfSpace(written.error)) return finish(ranOutOfSpace(written.error));
  if (written.error) {
    DiagnosticResult result =
        diskResult(kFail, "Writing the temporary disk test file failed.",
                   written.error.message);
    result.Recommended =
        "Review filesystem and storage errors, then repeat the test.";
    return finish(std::move(result));
  }
  Error flushed = written.FlushError;
  // A close error can carry a write error the file system held back; it
  // counts as a failed flush rather than being lost.
  if (!flushed) flushed = file.close(path);
  if (outOfSpace(flushed)) return finish(ranOutOfSpace(flushed));
  if (flushed)
    return finish(diskResult(
        kFail, "The temporary disk test could not flush data to storage.",
        flushed.message));
  const double write_seconds = secondsSince(write_start);
  if (written.Sha256Hex.empty()) return finish(digestUnavailable());

  if (hooks.BeforeReopen) hooks.BeforeReopen(path);
  // Read back only the file written above: a FIFO, link or other file put
  // in its place would have us hash something else, or wait for ever.
  Result<FileHandle> reopened =
      reopenOutputFileAt(dir_fd, name, path, identity);
  if (reopened.error)
    return finish(
        diskResult(kFail, "The temporary disk test file could not be reopened.",
                   reopened.error.message));
  if (progress)
    progress->beginPhase(
        {.Kind = WorkKind::kDiskTest, .Label = "read", .Total = expected});
  const auto read_start = Clock::now();
  ReadBack read = readBack(reopened.value, path, stop,
                           progress ? &progress->Done : nullptr);
  (void)reopened.value.close(path);  // read-only: nothing can be lost
  const double read_seconds = secondsSince(read_start);
  if (read.Stopped) return interrupted();

  if (read.error || read.Bytes != expected)
    return finish(diskResult(
        kFail,
        "Reading the temporary disk test file failed or returned incomplete "
        "data.",
        strprintf("Read %llu of %llu bytes: ",
                  static_cast<unsigned long long>(read.Bytes),
                  static_cast<unsigned long long>(expected)) +
            (read.error ? read.error.message : "<nil>")));
  if (read.Sha256Hex.empty()) return finish(digestUnavailable());
  if (read.Sha256Hex != written.Sha256Hex) {
    DiagnosticResult result = diskResult(
        kFail, "The disk test file hash did not match after reading.",
        strprintf("Written SHA-256 %s; read SHA-256 %s.",
                  written.Sha256Hex.c_str(), read.Sha256Hex.c_str()));
    result.Recommended =
        "Review filesystem and drive health immediately and repeat the test.";
    return finish(std::move(result));
  }

  const double write_mbps = size_mb / write_seconds;
  const double read_mbps = size_mb / read_seconds;
  DiagnosticResult result = diskResult(
      kPass, strprintf("Wrote, flushed, read, and SHA-256 verified a %d MB "
                       "temporary test file.",
                       size_mb));
  result.Details = {strprintf("Write throughput: %.1f MB/s", write_mbps),
                    strprintf("Read throughput: %.1f MB/s", read_mbps),
                    "The temporary test file was removed."};
  result.Raw = {{"size_mb", size_mb},
                {"write_sha256", written.Sha256Hex},
                {"read_sha256", read.Sha256Hex},
                {"write_mbps", write_mbps},
                {"read_mbps", read_mbps}};
  return finish(std::move(result));
}

DiagnosticResult testDiskWriteRead(Runner& runner) {
  // Started from a stick, the reports go onto it: the test would measure
  // the technician's stick, which the drive checks leave out too, and not
  // this machine.
  if (!runner.BootMedium.empty()) {
    const std::string drive =
        driveOfDirectory(runner.OutputDirFd, runner.OutputDir);
    if (!drive.empty() && isBootMedium({.Name = drive, .Path = "/dev/" + drive},
                                       runner.BootMedium))
      return diskResult(
          kNotApplicable,
          "The reports go to the boot medium, which is not part of this "
          "machine; the temporary disk test did not run.",
          "Output directory " + runner.OutputDir +
              " is on the boot medium /dev/" + drive + ".");
  }
  // A file kept in memory would measure memory and call it a disk: the
  // reports in /run on a live system, the /dev/shm fall-back, an output
  // directory on a tmpfs.
  const std::string memory =
      memoryBackingOfDirectory(runner.OutputDirFd, runner.OutputDir);
  if (!memory.empty())
    return diskResult(
        kNotApplicable,
        "The output directory is held in memory, not on a disk; the "
        "temporary disk test did not run.",
        "Output directory " + runner.OutputDir + " is on " + memory + ".");
  return runDiskWriteRead(runner.OutputDir, diskTestSizeMB(runner.Config), {},
                          runner.Stop, runner.Live, runner.OutputDirFd);
}

}  // namespace quav
