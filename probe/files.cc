// Tested by tests/probe/files_test.cc.
#include "probe/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace quav {

Result<int> createOutputFile(const std::string& path, mode_t mode) {
  // No O_TRUNC here: the file is only emptied once we know it is a plain
  // file of ours, not a hard link to something elsewhere on the system.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                mode);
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
  if (ftruncate(fd, 0) != 0) {
    int error = errno;
    close(fd);
    return {.value = -1,
            .error = Error{"open " + path + ": " + std::strerror(error)}};
  }
  return {.value = fd};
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
