// File access for the storage checks: block devices opened read-only for
// positioned reads, and the disk test's temporary file (flushed, read back
// and removed). Errors come back as "<operation> <path>: <reason>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "probe/errors.h"

namespace quav {

// "<operation> <path>: <reason>" for the errno of the system call just made,
// with that errno.
Error systemError(const char* operation, const std::string& path);

// An owned file descriptor, closed when destroyed; -1 when there is none.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int release();
  // Closes now; an error "close <path>: <reason>" when close(2) reports one
  // (on some file systems the last write error shows up only here).
  Error close(const std::string& path);

 private:
  int fd_ = -1;
};

// Opens `path` read-only with no other access flags: no O_DIRECT, so reads go
// through the page cache, and no O_EXCL, so a device is not claimed.
// Returns an error "open <path>: <reason>" when that fails.
Result<FileHandle> openReadOnly(const std::string& path);

// As openReadOnly, but a symbolic link at the last path element is refused:
// for files in a directory that another user may write to.
Result<FileHandle> openReadOnlyNoFollow(const std::string& path);

struct ReadOutcome {
  size_t Bytes = 0;  // bytes placed in the buffer
  Error error{};     // empty on success and at the end of the file
};

// Reads `size` bytes at byte `offset` with positioned reads, retrying until
// the buffer is full, the end of the file (fewer bytes, no error) or an
// error "read <path>: <reason>".
ReadOutcome readAt(const FileHandle& file, const std::string& path,
                   char* buffer, size_t size, uint64_t offset);

// Reads from the current position into `buffer` until it is full, the end of
// the file or an error; like readAt without an offset.
ReadOutcome readFull(const FileHandle& file, const std::string& path,
                     char* buffer, size_t size);

// Flushes the file's data and metadata to stable storage (fsync); an error
// "sync <path>: <reason>".
Error syncFile(const FileHandle& file, const std::string& path);

// Asks the kernel to start writing the byte range back to the device now,
// without waiting for it; a hint only, so failures are ignored.
void startWriteback(const FileHandle& file, uint64_t offset, uint64_t size);

// Removes the directory entry `path` (a link itself, never its target);
// failures are ignored.
void removeFile(const std::string& path);

// Returns the bytes an unprivileged user may still write on the file system
// holding `directory` (statvfs: f_bavail x f_frsize), or an error
// "statvfs <path>: <reason>".
Result<uint64_t> freeSpace(const std::string& directory);

// Returns the whole file, or an error "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> readWholeFile(const std::string& path);

}  // namespace quav
