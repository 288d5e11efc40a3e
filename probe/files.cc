// Tested by tests/probe/files_test.cc.
#include "probe/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quav {

Result<int> createOutputFile(const std::string& path, mode_t mode,
                             FileIdentity* identity) {
  return createOutputFileAt(AT_FDCWD, path, path, mode, identity);
}

Result<int> createOutputFileAt(int dir_fd, const std::string& name,
                               const std::string& path, mode_t mode,
                               FileIdentity* identity) {
  // No O_TRUNC here: the file is only emptied once we know it is a plain
  // file of ours, not a hard link to something elsewhere on the system.
  // O_NONBLOCK: a FIFO planted at the name must not hold the open for ever.
  int fd =
      openat(dir_fd, name.c_str(),
             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0)
    return {.value = -1,
            .error = Error{"open " + path + ": " + std::strerror(errno)}};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    close(fd);
    return {.value = -1,
            .error = Error{"open " + path +
                           ": not a regular file with a single link"}};
  }
  // Someone else's file, planted in advance, would let them read what we
  // write into it.
  if (info.st_uid != geteuid()) {
    close(fd);
    return {.value = -1,
            .error = Error{"open " + path + ": owned by another user"}};
  }
  if (identity != nullptr) *identity = identityOf(info);
  if (ftruncate(fd, 0) != 0) {
    int error = errno;
    close(fd);
    return {.value = -1,
            .error = Error{"open " + path + ": " + std::strerror(error)}};
  }
  return {.value = fd};
}

Result<FileHandle> reopenOutputFile(const std::string& path,
                                    const FileIdentity& identity) {
  return reopenOutputFileAt(AT_FDCWD, path, path, identity);
}

Result<FileHandle> reopenOutputFileAt(int dir_fd, const std::string& name,
                                      const std::string& path,
                                      const FileIdentity& identity) {
  int fd;
  do {
    fd = openat(dir_fd, name.c_str(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return {.error = Error{"open " + path + ": " + std::strerror(errno)}};
  FileHandle file(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0 || !isCreatedFile(info, identity))
    return {.error = Error{"open " + path + ": not the file this run created"}};
  return {.value = std::move(file)};
}

Error writeAll(int fd, const std::string& path, const char* data,
               size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return Error{"write " + path + ": " + std::strerror(error), error};
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace quav
