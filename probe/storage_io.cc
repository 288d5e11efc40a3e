// Tested by tests/probe/storage_io_test.cc.
#include "probe/storage_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

namespace quav {

// Wraps POSIX file calls for the storage checks and hands failures back as values that the caller
// tests before using the result. The open functions return a FileHandle that owns the descriptor,
// while reads, sync and writeback only borrow it and take the path for the error text. systemError
// saves errno before it builds any string, since an allocation may change it, so it must be called
// right after the failing call. The read loops absorb interrupted and short reads, so a count
// below the requested size means end of file or an error.
Error systemError(const char* operation, const std::string& path) {
  const int error = errno;
  return Error{
      std::string(operation) + " " + path + ": " + std::strerror(error), error};
}

namespace {

Result<FileHandle> openWith(const std::string& path, int flags) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {.error = systemError("open", path)};
  return {.value = FileHandle(fd)};
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

int FileHandle::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Error FileHandle::close(const std::string& path) {
  // An empty handle closes without error, so a second call does nothing.
  if (fd_ < 0) return {};
  // The descriptor is gone after close(2) whatever it returns, so it is
  // never retried (a retry could close a descriptor opened meanwhile).
  int status = ::close(release());
  // An interrupted close counts as done. release() has already emptied the handle, so the
  // destructor will not close the number again.
  if (status != 0 && errno != EINTR) return systemError("close", path);
  return {};
}

Result<FileHandle> openReadOnly(const std::string& path) {
  return openWith(path, O_RDONLY);
}

Result<FileHandle> openReadOnlyNoFollow(const std::string& path) {
  return openWith(path, O_RDONLY | O_NOFOLLOW);
}

ReadOutcome readAt(const FileHandle& file, const std::string& path,
                   char* buffer, size_t size, uint64_t offset) {
  ReadOutcome outcome;
  while (outcome.Bytes < size) {
    // Buffer, size and offset all advance by what has arrived: if 4 of 10 bytes come back, the
    // next call asks for 6 at offset + 4.
    ssize_t n =
        ::pread(file.get(), buffer + outcome.Bytes, size - outcome.Bytes,
                static_cast<off_t>(offset + outcome.Bytes));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome.error = systemError("read", path);
      break;
    }
    if (n == 0) break;  // end of the file or device
    outcome.Bytes += static_cast<size_t>(n);
  }
  return outcome;
}

// Moves the file position, unlike readAt, so repeated calls walk through the file; readWholeFile
// depends on that.
ReadOutcome readFull(const FileHandle& file, const std::string& path,
                     char* buffer, size_t size) {
  ReadOutcome outcome;
  while (outcome.Bytes < size) {
    ssize_t n =
        ::read(file.get(), buffer + outcome.Bytes, size - outcome.Bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome.error = systemError("read", path);
      break;
    }
    if (n == 0) break;
    outcome.Bytes += static_cast<size_t>(n);
  }
  return outcome;
}

Error syncFile(const FileHandle& file, const std::string& path) {
  if (::fsync(file.get()) != 0) return systemError("sync", path);
  return {};
}

void startWriteback(const FileHandle& file, uint64_t offset, uint64_t size) {
  ::sync_file_range(file.get(), static_cast<off_t>(offset),
                    static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

Result<uint64_t> freeSpace(const std::string& directory) {
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0)
    return {.error = systemError("statvfs", directory)};
  uint64_t bytes = 0;
  // A product too large for 64 bits is reported as UINT64_MAX instead of wrapping to a small
  // number.
  if (__builtin_mul_overflow(static_cast<uint64_t>(info.f_bavail),
                             static_cast<uint64_t>(info.f_frsize), &bytes))
    bytes = UINT64_MAX;
  return {.value = bytes};
}

Result<std::string> readWholeFile(const std::string& path) {
  Result<FileHandle> file = openReadOnly(path);
  if (file.error) return {.error = file.error};
  std::string content;
  char buffer[16384];
  while (true) {
    ReadOutcome piece = readFull(file.value, path, buffer, sizeof buffer);
    if (piece.error) return {.error = piece.error};
    content.append(buffer, piece.Bytes);
    // readFull stops short only at the end of the file once errors are ruled out. A file of
    // exactly 16384 bytes therefore takes a second, empty read.
    if (piece.Bytes < sizeof buffer) break;
  }
  return {.value = std::move(content)};
}

}  // namespace quav
