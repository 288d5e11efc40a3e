// A run saved in a directory, read back for a later upload: the four
// report files opened and checked, and what the run document says about
// the run. The directory is outside input; nothing here follows a link.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
  // The bytes checked of each file: the upload sends these and no more,
  // however the file grows meanwhile.
  std::array<uint64_t, 4> Sizes{};
  // From raw-data.json.
  std::string ScanType{}, SessionCode{}, ComputerName{}, OverallStatus{},
      ServiceConclusion{};
};

// Opens the four reports of `dir` relative to its descriptor. Each name is
// looked at first (never through a link) and opened only when it is a
// regular file with a single link, so neither a device node nor a hard
// link to some other file of the system is ever opened; the file opened
// (O_NOFOLLOW|O_NONBLOCK) must be the one looked at. Of raw-data.json only
// the top-level members the upload needs are kept (readTopLevelMembers).
// Errors: "open <dir>/<name>: <reason>", "<dir>/<name> is a symbolic link",
// "<dir>/<name> is not a regular file", "<dir>/<name> has <n> links",
// "<dir>/<name> was replaced while being opened", "<dir>/<name> is larger
// than <n> bytes", "<dir>/raw-data.json is not a run document: <reason>".
// Other entries in `dir` are never read.
Result<SavedRun> openSavedRun(const std::string& dir,
                              uint64_t max_bytes = kMaxSavedReportBytes);

// The most a kept member of readTopLevelMembers may take in the document,
// and how deeply an object or array kept may nest.
inline constexpr uint64_t kMaxKeptMemberBytes = 64u << 10;
inline constexpr int kMaxKeptMemberDepth = 32;

// One top-level member of a JSON object as readTopLevelMembers found it.
struct TopLevelMember {
  // Null, Bool, Int, Uint, Float, String, List or Map.
  Value::Kind Kind = Value::Kind::Null;
  // False when the member is larger than the limit given or nests more
  // deeply than kMaxKeptMemberDepth: then only its kind is known.
  bool Kept = false;
  Value Content{};  // the member, when kept
};

// Reads the JSON document in the first `size` bytes of `file` (positioned
// reads, so the offset is left alone) in one streaming pass and returns the
// top-level members named in `wanted` that it has: strings, numbers,
// booleans and null, and objects and arrays, each kept only when its text
// takes at most `max_member_bytes` (see TopLevelMember::Kept). The whole
// document is checked as JSON, yet nothing else of it is kept: memory stays
// within the kept members, one bit per level of nesting and the text of the
// current token (which for the JSON reader is a whole run of brackets,
// commas and colons), so at most about the document's own size more,
// whatever the document holds. Errors: "read
// <path>: <reason>", "not a JSON object", "\"<key>\" given twice" (for a
// wanted key), or the JSON reader's own message.
Result<std::map<std::string, TopLevelMember>> readTopLevelMembers(
    const FileHandle& file, const std::string& path, uint64_t size,
    const std::vector<std::string>& wanted,
    uint64_t max_member_bytes = kMaxKeptMemberBytes);

// Opens the file `name` of the directory `dir_fd` as openSavedRun opens each
// report: looked at first, never through a link, only a regular file with a
// single link within `max_bytes`, and the very file looked at. `checked` is
// set to its size then. `path` names it in the errors, which are those of
// openSavedRun.
Result<FileHandle> openSavedFile(int dir_fd, const char* name,
                                 const std::string& path, uint64_t max_bytes,
                                 uint64_t& checked);

// A handler of the JSON reader's events that keeps the reader's own message
// when the text is not JSON; `error` may also be set by the handler when it
// stops the reader.
class JsonEvents : public nlohmann::json_sax<nlohmann::json> {
 public:
  Error error;
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& failure) override {
    error = Error{failure.what()};
    return false;
  }
};

// Feeds the JSON document in the first `size` bytes of `file` to `events`
// in one streaming pass (positioned reads; nothing of the document is kept
// but what `events` keeps). Returns the JSON reader's answer: false when the
// text is not JSON or `events` stopped it; `read_error` is set when the
// file could not be read or memory ran out.
bool streamJson(const FileHandle& file, const std::string& path, uint64_t size,
                nlohmann::json_sax<nlohmann::json>& events, Error& read_error);

// Why `run` should not go to session `code` as `config` describes it: the
// session asks for no upload, for a scan mode whose plan differs, or the
// run was made for another session; "" when it fits.
std::string savedRunMismatch(const SavedRun& run, const SessionConfig& config,
                             const std::string& code);

}  // namespace quav
