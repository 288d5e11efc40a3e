// Tested by tests/runner/model/run_logger_test.cc.
#include "runner/model/run_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "probe/files.h"
#include "probe/text.h"

namespace quav {

RunLogger::~RunLogger() { (void)Close(); }

void RunLogger::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vstrprintf(format, args);
  va_end(args);
  Line(message);
}

void RunLogger::Line(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) {
    std::string line = std::string(stamp) + " ";
    line.append(message);
    line += '\n';
    (void)writeAll(fd_, "run-log.txt", line.data(), line.size());
    fsync(fd_);
  }
  if (verbose_) {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

Error RunLogger::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Error{std::string("close: ") + strerror(errno)};
  return {};
}

Result<std::unique_ptr<RunLogger>> NewRunLogger(const std::string& path,
                                                bool verbose) {
  Result<int> fd = createOutputFile(path, 0640);
  if (fd.error) return {.error = fd.error};
  return {.value = std::make_unique<RunLogger>(fd.value, verbose)};
}

}  // namespace quav
