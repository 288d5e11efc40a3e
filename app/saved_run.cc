// Tested by tests/app/saved_run_test.cc.
#include "app/saved_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/offline.h"
#include "client/json_decode.h"
#include "model/build_config.h"
#include "probe/text.h"
#include "runner/execute.h"

namespace quav {
namespace {

// Opens a saved run's four report files relative to a descriptor of their directory, checks each
// one, and fills a SavedRun from the run document among them. openSavedRun drives the steps in
// order and stops at the first error, so a caller gets either a fully checked run or none. Type
// and size are tested on the descriptors that are then passed on in the result. savedRunMismatch
// expects such a filled run and compares it with a session. Errors of system calls are built from
// errno, so they must be made straight after the call that failed.
Error systemErrorAt(const std::string& path) {
  return Error{"open " + path + ": " + std::strerror(errno)};
}

// Opens `name` in the directory `dir_fd`: never through a link, never
// waiting on a FIFO, only a regular file within `max_bytes`.
Result<FileHandle> openReport(int dir_fd, const char* name,
                              const std::string& path, uint64_t max_bytes) {
  // O_NONBLOCK lets a read-only open of a FIFO return at once, and the S_ISREG test below then
  // turns it away. O_NOFOLLOW concerns only the last path component, which is all `name` has.
  FileHandle file(
      openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.isOpen()) {
    // With O_NOFOLLOW a link fails as ELOOP, whose system text speaks of too many levels of links;
    // hence a message of its own.
    if (errno == ELOOP) return {.error = Error{path + " is a symbolic link"}};
    return {.error = systemErrorAt(path)};
  }
  struct stat info {};
  // Asked of the open descriptor and not of the path, so the answer holds for the file that will
  // be read even if the directory entry is replaced meanwhile.
  if (fstat(file.get(), &info) != 0) return {.error = systemErrorAt(path)};
  if (!S_ISREG(info.st_mode))
    return {.error = Error{path + " is not a regular file"}};
  // A file of exactly `max_bytes` passes. The size is that of this moment, so readAll counts again
  // while it reads.
  if (static_cast<uint64_t>(info.st_size) > max_bytes)
    return {.error = Error{path + " is larger than " +
                           std::to_string(max_bytes) + " bytes"}};
  return {.value = std::move(file)};
}

// The whole file through `fd` with positioned reads, so the upload still
// starts at offset 0.
Result<std::string> readAll(int fd, const std::string& path,
                            uint64_t max_bytes) {
  std::string text;
  char buffer[65536];
  // Runs once more at exactly `max_bytes`, to tell the end of the file from further data. With a
  // limit of 100000, reads of 65536 and 34464 bytes fill it and the next returns 0: success. One
  // byte more makes 100001, which ends the loop in the error below.
  while (text.size() <= max_bytes) {
    ssize_t n =
        pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return {.error = Error{"read " + path + ": " + std::strerror(errno)}};
    if (n == 0) return {.value = std::move(text)};
    text.append(buffer, static_cast<size_t>(n));
  }
  return {.error = Error{path + " is larger than " + std::to_string(max_bytes) +
                         " bytes"}};
}

// Fills the run's facts from the run document's text; an error unless it
// is a JSON object with this product's name and the members an upload
// needs.
Error readRunDocument(std::string_view text, SavedRun& run) {
  Result<Value> doc = parseJsonValue(text);
  if (doc.error) return doc.error;
  if (!doc.value.isMap()) return Error{"not a JSON object"};
  const Value* product = doc.value.find("product_name");
  if (!product || !product->isString() || product->asString() != kProductName)
    return Error{"no \"product_name\" of this program"};
  struct Member {
    const char* key;
    std::string* target;
  };
  const Member members[] = {{"mode", &run.ScanType},
                            {"session_code", &run.SessionCode},
                            {"computer_name", &run.ComputerName},
                            {"overall_status", &run.OverallStatus},
                            {"service_conclusion", &run.ServiceConclusion}};
  // Targets are written as the loop goes, so an error leaves `run` partly filled; openSavedRun
  // then returns the error alone.
  for (const Member& member : members) {
    const Value* value = doc.value.find(member.key);
    if (!value || !value->isString())
      return Error{std::string("no text \"") + member.key + "\""};
    *member.target = value->asString();
  }
  const Value* results = doc.value.find("results");
  // A JSON null counts as a list here, but a missing member does not. The entries themselves are
  // not looked at.
  if (!results || !(results->isList() || results->isNull()))
    return Error{"no \"results\" list"};
  return {};
}

}  // namespace

Result<SavedRun> openSavedRun(const std::string& dir, uint64_t max_bytes) {
  SavedRun run{.Dir = dir};
  FileHandle dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.isOpen()) return {.error = systemErrorAt(dir)};
  for (size_t i = 0; i < kSavedReportNames.size(); ++i) {
    run.Paths[i] = dir + "/" + kSavedReportNames[i];
    Result<FileHandle> file =
        openReport(dir_fd.get(), kSavedReportNames[i], run.Paths[i], max_bytes);
    if (file.error) return {.error = file.error};
    run.Files[i] = std::move(file.value);
  }
  // Index 2 is raw-data.json in kSavedReportNames, so reordering that array must change this too.
  // The reference points into `run` and must not be used after the move below.
  const std::string& raw_path = run.Paths[2];
  Result<std::string> raw = readAll(run.Files[2].get(), raw_path, max_bytes);
  if (raw.error) return {.error = raw.error};
  if (Error error = readRunDocument(raw.value, run))
    return {.error = wrap(raw_path + " is not a run document", error)};
  return {.value = std::move(run)};
}

std::string savedRunMismatch(const SavedRun& run, const SessionConfig& config,
                             const std::string& code) {
  if (!config.UploadReports)
    return "session " + code + " does not take report uploads";
  // Plan names are compared instead of the mode texts, so two different texts that lead to the
  // same plan still fit.
  if (planName(config.ScanType) != planName(run.ScanType))
    return "session " + code + " asks for scan mode " +
           quoted(config.ScanType) + ", the saved run used " +
           quoted(run.ScanType);
  // A run saved under kOfflineSessionCode is tied to no session and fits any code; any other code
  // must match exactly.
  if (run.SessionCode != kOfflineSessionCode && run.SessionCode != code)
    return "the saved run was made for session " + quoted(run.SessionCode);
  return "";
}

}  // namespace quav
