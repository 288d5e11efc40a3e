// Runs external tools without a shell and with a time limit, and records
// what happened. Never fails loudly: every outcome is a CommandResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "probe/value.h"

namespace quav {

struct CommandResult {
  std::string Command;   // name and arguments joined by single blanks
  int ExitCode = 0;      // exit status; -1 for a signal or a failed start
  std::string Stdout;    // all of standard output, trimmed
  std::string Stderr;    // "" on success; kept first/last 32 KiB, trimmed
  bool TimedOut = false;  // failed, and the limit had expired by then
  int64_t DurationMS = 0;  // wall-clock milliseconds, rounded down
};

// Runs `name` (searched on PATH when it has no "/") with `args`, standard
// input from /dev/null, in its own process group. At `limit` the whole group
// is killed; output pipes still held open by a surviving grandchild are
// abandoned shortly after the child ends, so a tool never hangs the run.
CommandResult runCommand(std::chrono::milliseconds limit,
                         const std::string& name,
                         const std::vector<std::string>& args = {});

// The record as it is kept in a result's Raw, every key always present:
// command, exit_code, stdout, stderr, timed_out, duration_ms.
Value toValue(const CommandResult& result);

}  // namespace quav
