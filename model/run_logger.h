// The run log, run-log.txt: the program's only log. One line per message,
// "YYYY-MM-DD HH:MM:SS message", synced to disk after every line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "probe/errors.h"
#include "probe/output_dir.h"

namespace quav {

class RunLogger {
 public:
  // An absent log: Printf and Close do nothing.
  RunLogger() = default;
  RunLogger(int fd, bool verbose) : fd_(fd), verbose_(verbose) {}
  ~RunLogger();
  RunLogger(const RunLogger&) = delete;
  RunLogger& operator=(const RunLogger&) = delete;

  // Writes one line with the local time; with verbose on, also the bare
  // message on standard output. Write and sync errors are ignored.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same for a finished message, taken byte for byte: the form for any
  // line holding outside text (server answers, tool output), which %s would
  // cut at a NUL byte.
  void Line(std::string_view message);
  // The same, for a program that is ending: when another thread holds the
  // log (a write or sync stuck on a sick disk) for longer than `limit`, the
  // line is left out; nothing goes to the console, whose stream another
  // thread may hold. True when it was written.
  bool LineWithin(std::string_view message, std::chrono::milliseconds limit);
  // Closes the file; returns the close error.
  Error Close();
  // The open log file (read-write), for reading it back; -1 when closed or
  // absent.
  int fd() const { return fd_; }

 private:
  // Writes `line` (stamped) to the file and, with `console` and verbose
  // on, `message` to standard output; with mu_ held.
  void writeLine(const std::string& line, std::string_view message,
                 bool console);

  std::timed_mutex mu_;
  int fd_ = -1;
  bool verbose_ = false;
};

// Starts a fresh "run-log.txt" (0640) in `dir`, replacing any entry of that
// name without writing through it, and returns a logger writing to it, or
// the file system's error.
Result<std::unique_ptr<RunLogger>> NewRunLogger(OutputDirectory& dir,
                                                bool verbose);
// The same for a log at `path` in an existing directory.
Result<std::unique_ptr<RunLogger>> NewRunLogger(const std::string& path,
                                                bool verbose);

}  // namespace quav
