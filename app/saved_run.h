// A run saved in a directory, read back for a later upload: the four
// report files opened and checked, and what the run document says about
// the run. The directory is outside input; nothing here follows a link.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "model/model.h"
#include "probe/errors.h"
#include "probe/storage_io.h"

namespace quav {

// The largest report file an upload takes.
inline constexpr uint64_t kMaxSavedReportBytes = 64ull << 20;

// The report names in the order the upload sends them.
inline constexpr std::array<const char*, 4> kSavedReportNames = {
    "system-info.html", "test-results.html", "raw-data.json", "run-log.txt"};

struct SavedRun {
  std::string Dir{};
  std::array<std::string, 4> Paths{};  // <dir>/<name>, for messages
  std::array<FileHandle, 4> Files{};   // open read-only, offset 0
  // From raw-data.json.
  std::string ScanType{}, SessionCode{}, ComputerName{}, OverallStatus{},
      ServiceConclusion{};
};

// Opens the four reports of `dir` relative to its descriptor, without
// following a symbolic link and without blocking on a special file. Errors:
// "open <dir>/<name>: <reason>", "<dir>/<name> is not a regular file",
// "<dir>/<name> is larger than <n> bytes", "<dir>/raw-data.json is not a
// run document: <reason>". Other entries in `dir` are never read.
Result<SavedRun> openSavedRun(const std::string& dir,
                              uint64_t max_bytes = kMaxSavedReportBytes);

// Why `run` should not go to session `code` as `config` describes it: the
// session asks for no upload, for a scan mode whose plan differs, or the
// run was made for another session; "" when it fits.
std::string savedRunMismatch(const SavedRun& run, const SessionConfig& config,
                             const std::string& code);

}  // namespace quav
