// Tested by tests/model/run_logger_test.cc.
#include "model/run_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "probe/console.h"
#include "probe/files.h"
#include "probe/text.h"

namespace quav {

// A close error has nowhere to go from here; a caller that needs it calls Close first, after which
// this second call finds fd_ at -1 and does nothing.
RunLogger::~RunLogger() { (void)Close(); }

void RunLogger::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vstrprintf(format, args);
  va_end(args);
  Line(message);
}

namespace {
// The stamp takes 19 characters and a NUL, well within the 32 bytes. The message is appended by
// its length, so NUL bytes in it are kept.
std::string stampedLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local {};
  // localtime_r fills the caller's struct, where localtime would share one buffer between threads
  // that log at the same time.
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " ";
  line.append(message);
  line += '\n';
  return line;
}
}  // namespace

void RunLogger::Line(std::string_view message) {
  // Stamped before the lock is taken, so lines from threads that wait on each other can land
  // slightly out of time order.
  std::string line = stampedLine(message);
  std::lock_guard<std::timed_mutex> lock(mu_);
  writeLine(line, message, true);
}

bool RunLogger::LineWithin(std::string_view message,
                           std::chrono::milliseconds limit) {
  std::string line = stampedLine(message);
  // The limit covers only the wait for the lock. Once it is held, the write and sync below may
  // take longer.
  std::unique_lock<std::timed_mutex> lock(mu_, limit);
  if (!lock.owns_lock()) return false;
  writeLine(line, message, false);
  return true;
}

void RunLogger::writeLine(const std::string& line, std::string_view message,
                          bool console) {
  // Without a file only this part is skipped: a verbose logger still prints to the console after
  // Close.
  if (fd_ >= 0) {
    (void)writeAll(fd_, "run-log.txt", line.data(), line.size());
    fsync(fd_);
  }
  if (!console) return;
  if (verbose_) {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // Console lines come just before most log lines (a step's line, say):
  // once the console is gone, the rest of the run does without it.
  silenceConsoleAfterFailure(stdout);
}

Error RunLogger::Close() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before close() so that a failed close is not tried again; the number may by then
  // belong to another open file.
  fd_ = -1;
  if (close(fd) != 0) return Error{std::string("close: ") + strerror(errno)};
  return {};
}

namespace {
Result<std::unique_ptr<RunLogger>> startLog(OutputDirectory& dir,
                                            std::string_view name,
                                            bool verbose) {
  Result<OutputFile> file = dir.create(name, 0640);
  if (file.error) return {.error = file.error};
  // In place from the start: the log grows line by line, each one synced.
  if (Error published = dir.publish(file.value)) return {.error = published};
  // The logger gets a descriptor of its own, independent of the one `file` holds, and closes it in
  // Close.
  int fd = dup(file.value.fd());
  if (fd < 0)
    return {.error = Error{"open " + file.value.path() + ": " +
                           std::strerror(errno)}};
  return {.value = std::make_unique<RunLogger>(fd, verbose)};
}
}  // namespace

Result<std::unique_ptr<RunLogger>> NewRunLogger(OutputDirectory& dir,
                                                bool verbose) {
  return startLog(dir, "run-log.txt", verbose);
}

Result<std::unique_ptr<RunLogger>> NewRunLogger(const std::string& path,
                                                bool verbose) {
  // Splits at the last slash: "a.txt" gives "." and "a.txt", "/a.txt" gives "/" and "a.txt",
  // "logs/a.txt" gives "logs" and "a.txt".
  size_t slash = path.find_last_of('/');
  std::string dir_path = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
  auto dir = OutputDirectory::openExisting(dir_path);
  if (dir.error) return {.error = dir.error};
  return startLog(*dir.value,
                  slash == std::string::npos ? path : path.substr(slash + 1),
                  verbose);
}

}  // namespace quav
