// Runs external tools without a shell and with a time limit, and records
// what happened. Never fails loudly: every outcome is a CommandResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "probe/stop_flag.h"
#include "probe/value.h"

namespace quav {

struct CommandResult {
  std::string Command;   // name and arguments joined by single blanks
  int ExitCode = 0;      // exit status; -1 for a signal or a failed start
  std::string Stdout;    // all of standard output, trimmed
  std::string Stderr;    // "" on success; kept first/last 32 KiB, trimmed
  bool TimedOut = false;  // failed, and the limit had expired by then
  int64_t DurationMS = 0;  // wall-clock milliseconds, rounded down
  // Standard output reached kStdoutLimitBytes: the rest was not read and the
  // tool was killed, so Stdout holds only its first part.
  bool StdoutTruncated = false;
  // A stop request ended the tool before it finished.
  bool Stopped = false;
};

// The most standard output kept from one tool.
constexpr size_t kStdoutLimitBytes = 64 * 1024 * 1024;

// True when the tool's output may lack a part it would have printed: it
// timed out, was stopped, or its standard output was cut.
inline bool outputCutShort(const CommandResult& result) {
  return result.TimedOut || result.Stopped || result.StdoutTruncated;
}
// One sentence saying why the tool's output may be incomplete, naming the
// program: "smartctl did not finish within its time limit."; "" when it is
// complete.
std::string cutShortReason(const CommandResult& result);

// Runs `name` (searched on PATH when it has no "/") with `args`, standard
// input from /dev/null, in its own process group, with LC_ALL=C and without
// QUAV_API_TOKEN (the rest of the environment is passed on). At `limit`, on
// a request on `stop`, or past kStdoutLimitBytes of standard output the
// whole group is killed; a child that still has not ended 2 s after SIGKILL
// is left behind and reported as timed out. When the tool ends, what is
// left of its group and any process it orphaned are killed and reaped.
// Output pipes still held open by a surviving process are abandoned shortly
// after the child ends, so a tool never hangs the run.
CommandResult runCommand(std::chrono::milliseconds limit,
                         const std::string& name,
                         const std::vector<std::string>& args = {},
                         const StopFlag* stop = nullptr);

// The record as it is kept in a result's Raw: command, exit_code, stdout,
// stderr, timed_out, duration_ms always; "stdout_truncated" and "stopped"
// (true) only when set.
Value toValue(const CommandResult& result);

}  // namespace quav
