// Where the host is. Every absolute host path that a check reads (/proc,
// /sys, /etc, /dev) goes through hostPath, so tests can point the whole
// program at a fixture tree; external tools are found on PATH, so tests can
// put fake tools first.
#pragma once

#include <string>
#include <string_view>

namespace quav {

// Sets the directory that absolute host paths resolve against ("/" unless
// changed; tests use a fixture tree). Not thread-safe: set it before a run.
void setHostRoot(std::string root);
const std::string& hostRoot();

// Returns the absolute host path `path` ("/proc/cpuinfo") under the host
// root: "/proc/cpuinfo" itself for the root "/", "<fixture>/proc/cpuinfo" in
// tests.
std::string hostPath(std::string_view path);

// Returns the path of the executable file `name` in the absolute
// directories of PATH, or "" when there is none (empty and relative PATH
// elements are skipped: root must not run a tool from the working
// directory). A name containing "/" is returned as it is when it names an
// executable file.
std::string lookPath(const std::string& name);

}  // namespace quav
