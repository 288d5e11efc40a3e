// Disk write/read/hash verification: a temporary file of a known pattern in
// the output directory, flushed, read back and compared by SHA-256. Tested
// by tests/checks/storage_disk_test.cc.
#include "checks/storage_disk.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "checks/storage.h"
#include "checks/storage_internal.h"
#include "probe/files.h"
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
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { removeFile(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

struct ReadBack {
  uint64_t Bytes = 0;
  std::string Sha256Hex{};
  Error error{};
};

// Copies the whole file into a SHA-256 digest, counting the bytes.
ReadBack readBack(const FileHandle& file, const std::string& path) {
  ReadBack out;
  Sha256 sha;
  auto buffer = std::make_unique_for_overwrite<char[]>(kDiskChunkBytes);
  while (true) {
    ReadOutcome piece = readFull(file, path, buffer.get(), kDiskChunkBytes);
    sha.update(buffer.get(), piece.Bytes);
    out.Bytes += piece.Bytes;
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
                                  const DiskTestHooks& hooks) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto finish = [&](DiagnosticResult result) {
    result.DurationSeconds = secondsSince(start);
    return result;
  };
  size_mb = std::max(size_mb, 0);
  const std::string path = output_dir + "/" + kDiskTestFileName;
  // Never through a symbolic link: the directory may belong to the invoking
  // user, and a planted link would make root truncate another file.
  Result<int> created = createOutputFile(path, 0600);
  if (created.error)
    return finish(diskResult(
        kIncomplete, "The temporary disk test file could not be created.",
        created.error.message));
  RemoveOnExit remove_file(path);
  FileHandle file(created.value);

  const auto write_start = Clock::now();
  PatternWrite written = writeDiskPattern(file, path, size_mb);
  if (written.error) {
    DiagnosticResult result =
        diskResult(kFail, "Writing the temporary disk test file failed.",
                   written.error.message);
    result.Recommended =
        "Review filesystem and storage errors, then repeat the test.";
    return finish(std::move(result));
  }
  Error flushed = hooks.Flush ? hooks.Flush(file, path) : syncFile(file, path);
  // A close error can carry a write error the file system held back; it
  // counts as a failed flush rather than being lost.
  if (!flushed) flushed = file.close(path);
  if (flushed)
    return finish(diskResult(
        kFail, "The temporary disk test could not flush data to storage.",
        flushed.message));
  const double write_seconds = secondsSince(write_start);
  if (written.Sha256Hex.empty()) return finish(digestUnavailable());

  if (hooks.BeforeReopen) hooks.BeforeReopen(path);
  Result<FileHandle> reopened = openReadOnlyNoFollow(path);
  if (reopened.error)
    return finish(
        diskResult(kFail, "The temporary disk test file could not be reopened.",
                   reopened.error.message));
  const auto read_start = Clock::now();
  ReadBack read = readBack(reopened.value, path);
  (void)reopened.value.close(path);  // read-only: nothing can be lost
  const double read_seconds = secondsSince(read_start);

  const uint64_t expected = static_cast<uint64_t>(size_mb) * kDiskChunkBytes;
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
  return runDiskWriteRead(runner.OutputDir, diskTestSizeMB(runner.Config));
}

}  // namespace quav
