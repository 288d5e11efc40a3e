// Tested by tests/probe/console_test.cc.
#include "probe/console.h"

#include <fcntl.h>
#include <unistd.h>

namespace quav {

void silenceConsoleAfterFailure(FILE* stream) {
  if (stream == nullptr || !std::ferror(stream)) return;
  // Whatever is still buffered goes with it: the reader is gone.
  std::fflush(stream);
  const int fd = fileno(stream);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && null_fd >= 0 && null_fd != fd) dup2(null_fd, fd);
  if (null_fd >= 0 && null_fd != fd) close(null_fd);
  std::clearerr(stream);
}

}  // namespace quav
