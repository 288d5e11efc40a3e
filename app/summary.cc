// Tested by tests/app/summary_test.cc.
#include "app/summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/offline.h"
#include "app/options.h"
#include "app/run_main.h"
#include "client/json_decode.h"
#include "model/build_config.h"
#include "probe/storage_io.h"
#include "probe/text.h"

namespace quav {
namespace {

// The file `name` of the directory `dir_fd`, whole: never through a link,
// never waiting on a FIFO, only a regular file within `max_bytes`.
Result<std::string> readSavedFile(int dir_fd, const char* name,
                                  const std::string& path, uint64_t max_bytes) {
  FileHandle file(
      openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.isOpen()) {
    if (errno == ELOOP) return {.error = Error{path + " is a symbolic link"}};
    return {.error = Error{"open " + path + ": " + std::strerror(errno)}};
  }
  struct stat info {};
  if (fstat(file.get(), &info) != 0)
    return {.error = Error{"open " + path + ": " + std::strerror(errno)}};
  if (!S_ISREG(info.st_mode))
    return {.error = Error{path + " is not a regular file"}};
  const Error too_large{path + " is larger than " + std::to_string(max_bytes) +
                        " bytes"};
  if (static_cast<uint64_t>(info.st_size) > max_bytes)
    return {.error = too_large};
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return {.error = Error{"read " + path + ": " + std::strerror(errno)}};
    if (n == 0) return {.value = std::move(text)};
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > max_bytes)
      return {.error = too_large};
    text.append(buffer, static_cast<size_t>(n));
  }
}

// The run document of the folder: the one place raw-data.json is read.
Result<Value> readRunDocument(int dir_fd, const std::string& dir,
                              uint64_t max_bytes) {
  const std::string path = dir + "/raw-data.json";
  Result<std::string> text =
      readSavedFile(dir_fd, "raw-data.json", path, max_bytes);
  if (text.error) return {.error = text.error};
  Result<Value> doc = parseJsonValue(text.value);
  Error error = doc.error;
  if (!error && !doc.value.isMap()) error = Error{"not a JSON object"};
  if (error) return {.error = wrap(path + " is not a run document", error)};
  return doc;
}

// The member `key` of `map` when it is text; "" otherwise.
std::string textOf(const Value& map, std::string_view key) {
  const Value* member = map.isMap() ? map.find(key) : nullptr;
  return member && member->isString() ? member->asString() : "";
}

bool needsAttention(const std::string& status) {
  return status == kFail || status == kWarning;
}

// The part entries of the run document's "parts": its "records" (or a list
// of entries under another name, or the member itself when it is a list).
const ValueList* partEntries(const Value* parts) {
  if (parts == nullptr) return nullptr;
  if (parts->isList()) return &parts->asList();
  if (!parts->isMap()) return nullptr;
  for (const char* key : {"records", "entries", "parts"}) {
    const Value* list = parts->find(key);
    if (list && list->isList()) return &list->asList();
  }
  return nullptr;
}

std::string partName(const Value& part) {
  std::string kind = textOf(part, "kind"), name = textOf(part, "name"),
              identity = textOf(part, "identity");
  std::string text = kind.empty()   ? name
                     : name.empty() ? kind
                                    : kind + " " + name;
  if (!identity.empty() && identity != name)
    text += text.empty() ? identity : " (" + identity + ")";
  return text.empty() ? "unnamed part" : text;
}

// What the run log says about the upload: its last word on it.
std::string uploadFromLog(const std::string& log) {
  constexpr std::string_view kAcknowledged =
      "Server acknowledged report upload.";
  constexpr std::string_view kFailed = "Report upload failed: ";
  constexpr size_t kStamp = 20;  // "2026-01-02 03:04:05 "
  std::string found;
  for (const std::string& line : split(log, '\n')) {
    if (line.size() <= kStamp || line[kStamp - 1] != ' ') continue;
    std::string_view message = std::string_view(line).substr(kStamp);
    if (message == kAcknowledged)
      found = "acknowledged by the server";
    else if (message.substr(0, kFailed.size()) == kFailed)
      found = "failed: " + std::string(message.substr(kFailed.size()));
  }
  return found;
}

std::string uploadState(int dir_fd, const std::string& dir,
                        const std::string& session_code, uint64_t max_bytes) {
  if (session_code == kOfflineSessionCode)
    return "none: an offline run (a later --upload is not recorded here)";
  Result<std::string> log =
      readSavedFile(dir_fd, "run-log.txt", dir + "/run-log.txt", max_bytes);
  if (log.error) return "unknown: " + log.error.message;
  std::string found = uploadFromLog(log.value);
  return found.empty() ? "unknown: the run log does not record an answer"
                       : found;
}

}  // namespace

Result<RunSummary> readRunSummary(const std::string& dir, uint64_t max_bytes) {
  FileHandle dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.isOpen())
    return {.error = Error{"open " + dir + ": " + std::strerror(errno)}};
  Result<Value> doc = readRunDocument(dir_fd.get(), dir, max_bytes);
  if (doc.error) return {.error = doc.error};
  const Value& run = doc.value;
  auto notARun = [&](const std::string& why) {
    return Result<RunSummary>{
        .error = Error{dir + "/raw-data.json is not a run document: " + why}};
  };
  if (textOf(run, "product_name") != kProductName)
    return notARun("no \"product_name\" of this program");
  RunSummary summary{.Status = textOf(run, "overall_status"),
                     .Conclusion = textOf(run, "service_conclusion"),
                     .Folder = dir};
  if (summary.Status.empty()) return notARun("no text \"overall_status\"");
  const Value* results = run.find("results");
  if (!results || !(results->isList() || results->isNull()))
    return notARun("no \"results\" list");
  static const ValueList kNone;
  const ValueList& listed = results->isList() ? results->asList() : kNone;
  for (const char* wanted : {kFail, kWarning})
    for (const Value& result : listed)
      if (textOf(result, "status") == wanted)
        summary.Findings.push_back(
            {wanted, textOf(result, "name"), textOf(result, "summary")});
  const Value* parts = run.find("parts");
  if (const ValueList* entries = partEntries(parts))
    for (const Value& part : *entries)
      if (std::string status = textOf(part, "status"); needsAttention(status))
        summary.Parts.push_back(
            {status, partName(part), textOf(part, "location")});
  if (parts && parts->isMap())
    if (const Value* unmapped = parts->find("unmapped");
        unmapped && unmapped->isList())
      summary.FindingsWithoutPart = unmapped->asList().size();
  summary.Upload =
      uploadState(dir_fd.get(), dir, textOf(run, "session_code"), max_bytes);
  return {.value = std::move(summary)};
}

void writeRunSummary(const RunSummary& summary, FILE* out) {
  auto line = [out](const std::string& text) {
    std::fprintf(out, "%s\n", consoleSafe(text).c_str());
  };
  auto padded = [](const std::string& status) {
    return status + std::string(status.size() < 8 ? 8 - status.size() : 1, ' ');
  };
  line("Overall: " + summary.Status + " - " + summary.Conclusion);
  if (summary.Findings.empty()) line("No check reported FAIL or WARNING.");
  for (const RunSummary::Finding& finding : summary.Findings)
    line("  " + padded(finding.Status) + finding.Name + ": " + finding.Summary);
  if (summary.Parts.empty() && summary.FindingsWithoutPart == 0)
    line("Parts to check: none named");
  else
    line("Parts to check:");
  for (const RunSummary::Part& part : summary.Parts)
    line("  " + padded(part.Status) + part.Name +
         (part.Location.empty() ? "" : " - " + part.Location));
  if (summary.FindingsWithoutPart > 0)
    line("  " + std::to_string(summary.FindingsWithoutPart) +
         " finding(s) name no part (see test-results.html)");
  line("Upload: " + summary.Upload);
  line("Reports: " + summary.Folder);
  std::fflush(out);
}

int runSummary(const Options& options, const MainHost& host) {
  Result<RunSummary> summary = readRunSummary(options.Summary);
  if (summary.error) {
    std::fprintf(host.err, "Error: no summary: %s\n",
                 consoleSafe(summary.error.message).c_str());
    return 1;
  }
  writeRunSummary(summary.value, host.out);
  return 0;
}

}  // namespace quav
