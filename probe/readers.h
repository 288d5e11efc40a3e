// Readers and formatters for the small text files of procfs, sysfs and /etc.
// None fails loudly: a missing file reads as empty text or an empty map, an
// unparsable number as 0. Callers pass host paths through hostPath first.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "probe/errors.h"
#include "probe/stop_flag.h"

namespace quav {

// Returns the whole file with surrounding white space removed; "" when it
// cannot be read. For small files like /sys/class/power_supply/BAT0/type.
std::string readTrimmed(const std::string& path);

// Reads the whole file into `content`; false (and `content` empty) when it
// cannot be read.
bool readFile(const std::string& path, std::string& content);

// Returns the KEY<separator>VALUE pairs of a file such as /etc/os-release:
// blank and "#" lines skipped, key and value trimmed, double quotes removed
// from both ends of the value; a later key replaces an earlier one. A line
// over 64 KiB ends the reading. Empty when the file cannot be opened.
std::map<std::string, std::string> readKeyValueFile(const std::string& path,
                                                    char separator);

// Returns the base-10 number in `text` after trimming white space; 0 for any
// other text; the largest value when the digits overflow 64 bits.
uint64_t parseUint(std::string_view text);

// Returns the decimal floating-point number in `text` after trimming; 0 for
// any other text; plus or minus infinity when it is too large.
double parseFloat(std::string_view text);

// "512 B", "1.5 KiB", "1024.0 KiB" (the unit is chosen before rounding),
// "16.0 GiB", up to EiB.
std::string humanBytes(uint64_t bytes);

struct FSStats {
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;  // available to unprivileged users
  bool TimedOut = false;        // no answer within the limit (statFSWithin)
};
// Returns the statistics of the file system holding `path`; zeros and the
// system's error text when statfs fails.
Result<FSStats> statFS(const std::string& path);

// statFS (or `query`, for tests) on a helper thread, waiting at most
// `limit`: statfs on a hard-mounted share whose server has gone, or on a
// stalled FUSE mount, never returns. On time-out the thread is left behind
// and the answer is an error with TimedOut set; once `stop` (may be null)
// is requested the answer is an error at once.
using StatFSQuery = Result<FSStats> (*)(const std::string& path);
Result<FSStats> statFSWithin(const std::string& path,
                             std::chrono::milliseconds limit,
                             StatFSQuery query = statFS,
                             const StopFlag* stop = nullptr);

// Opens the directory `path` for reading and reads one batch of its
// entries, as anything listing it would; the error ("open <path>: ..." or
// "read directory <path>: ...", with its errno) when either fails. A
// filesystem the kernel has shut down fails here while statfs still
// answers.
Error readDirectoryOnce(const std::string& path);

struct DirectoryProbe {
  Error error{};  // what readDirectoryOnce gave, or the time-out
  bool TimedOut = false;
  bool Stopped = false;  // the stop came first; nothing is known
};
// readDirectoryOnce (or `query`, for tests) on a helper thread, waiting at
// most `limit` and no longer than a requested `stop`, as statFSWithin.
using DirectoryQuery = Error (*)(const std::string& path);
DirectoryProbe probeDirectoryWithin(const std::string& path,
                                    std::chrono::milliseconds limit,
                                    const StopFlag* stop = nullptr,
                                    DirectoryQuery query = readDirectoryOnce);

// Returns the first text that is not blank, trimmed; "" when none.
std::string firstString(const std::vector<std::string>& texts);

// Returns the non-blank lines of `text`, trimmed, at most `limit` of them.
std::vector<std::string> compactLines(std::string_view text, size_t limit);

// Returns the names in directory `path` (without "." and ".."), sorted in
// ascending byte order as a shell glob would; empty when it cannot be read.
std::vector<std::string> listDirectory(const std::string& path);

// True when something exists at `path` (links followed).
bool pathExists(const std::string& path);

// Returns the text of the symbolic link at `path` as stored, not resolved;
// "" when `path` is no symbolic link or cannot be read.
std::string readLinkText(const std::string& path);

}  // namespace quav
