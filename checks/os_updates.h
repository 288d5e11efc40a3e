// Pending package updates, asked of the distribution's package manager from
// the metadata already on the machine: nothing is refreshed, installed or
// locked.
#pragma once

#include <string>
#include <string_view>

#include "model/model.h"
#include "probe/command.h"

namespace quav {

// Returns the rough number of updates in a manager's output: for "apt" the
// lines that begin with "Inst "; for the others the first 1000 non-blank
// lines, less progress notices and "no updates" lines (table headings and
// separators count).
int countPackageUpdates(std::string_view manager, std::string_view output);

// Judges one manager's run: "WARNING" when updates are counted, "PASS" on
// success (dnf's 100 included), else "INCOMPLETE". DurationSeconds is left
// at zero.
DiagnosticResult judgePackageUpdates(const std::string& manager,
                                     const CommandResult& command);

// The check: uses the first of apt-get, dnf, zypper and pacman on PATH;
// "NOT AVAILABLE" when there is none.
DiagnosticResult testPackageUpdates(Runner& runner);

}  // namespace quav
