// Tested by tests/app/summary_test.cc.
#include "app/summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "app/offline.h"
#include "app/options.h"
#include "app/run_main.h"
#include "app/saved_run.h"
#include "model/build_config.h"
#include "probe/storage_io.h"
#include "probe/text.h"

namespace quav {
namespace {

// The file `name` of the directory `dir_fd`, whole, opened as the upload
// opens a report.
Result<std::string> readSavedFile(int dir_fd, const char* name,
                                  const std::string& path, uint64_t max_bytes) {
  uint64_t size = 0;
  Result<FileHandle> file = openSavedFile(dir_fd, name, path, max_bytes, size);
  if (file.error) return {.error = file.error};
  std::string text(static_cast<size_t>(size), '\0');
  ReadOutcome read = readAt(file.value, path, text.data(), text.size(), 0);
  if (read.error) return {.error = read.error};
  text.resize(read.Bytes);
  return {.value = std::move(text)};
}

// The longest text of the run document the summary keeps: a check's summary
// is one sentence; anything longer is cut.
constexpr size_t kMaxSummaryText = 2000;
// The most FAIL and WARNING checks, and parts, kept: a real run has a few
// dozen checks; more only in a forged document.
constexpr size_t kMaxSummaryRows = 500;

// Follows the JSON reader through a run document and keeps only what the
// summary shows: a few top-level texts, the name, status and summary of
// each FAIL or WARNING result, the parts that need attention and the count
// of findings that name no part. Memory stays within those, whatever the
// document holds: a log storm's run document is hundreds of megabytes.
class SummaryEvents : public JsonEvents {
 public:
  struct Row {
    std::map<std::string, std::string, std::less<>> texts;
  };
  std::map<std::string, std::string, std::less<>> top;
  bool results_list = false, results_null = false;
  std::vector<Row> results, parts;
  size_t unmapped = 0;

  bool null() override { return scalar(nullptr, true); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(nullptr);
  }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    levels_.back().key = name.size() > 64 ? std::string() : name;
    return true;
  }

 private:
  struct Level {
    bool object;
    std::string key;
  };
  // Where the next value lands: results[i].<key> is at depth 3 under
  // "results", parts.records[i].<key> at depth 4 under "parts".
  bool inResults() const {
    return levels_.size() == 3 && levels_[0].key == "results" &&
           !levels_[1].object && levels_[2].object;
  }
  bool inPartRecord() const {
    return levels_.size() == 4 && levels_[0].key == "parts" &&
           levels_[1].object && levels_[1].key == "records" &&
           !levels_[2].object && levels_[3].object;
  }
  bool startsUnmapped() const {
    return levels_.size() == 3 && levels_[0].key == "parts" &&
           levels_[1].object && levels_[1].key == "unmapped" &&
           !levels_[2].object;
  }
  bool notAnObject() {
    error = Error{"not a JSON object"};
    return false;
  }
  bool scalar(const string_t* text, bool null = false) {
    if (levels_.empty()) return notAnObject();
    if (startsUnmapped()) ++unmapped;
    if (levels_.size() == 1 && levels_[0].key == "results" && null)
      results_null = true;
    if (text == nullptr) return true;
    std::string kept = text->substr(0, kMaxSummaryText);
    if (levels_.size() == 1)
      top[levels_[0].key] = std::move(kept);
    else if (inResults() || inPartRecord())
      current_.texts[levels_.back().key] = std::move(kept);
    return true;
  }
  bool open(bool object) {
    if (levels_.empty() && !object) return notAnObject();
    if (startsUnmapped()) ++unmapped;
    if (levels_.size() == 1 && levels_[0].key == "results" && !object)
      results_list = true;
    levels_.push_back({object, ""});
    return true;
  }
  bool close() {
    // The end of a result or part record: kept when it needs attention.
    if (inResults() || inPartRecord()) {
      std::vector<Row>& rows = inResults() ? results : parts;
      const std::string& status = current_.texts["status"];
      if ((status == kFail || status == kWarning) &&
          rows.size() < kMaxSummaryRows)
        rows.push_back(std::move(current_));
      current_ = Row{};
    }
    if (!levels_.empty()) levels_.pop_back();
    return true;
  }

  std::vector<Level> levels_;
  Row current_;
};

std::string textIn(const std::map<std::string, std::string, std::less<>>& texts,
                   std::string_view key) {
  auto found = texts.find(key);
  return found == texts.end() ? "" : found->second;
}

std::string partName(const SummaryEvents::Row& part) {
  std::string kind = textIn(part.texts, "kind"),
              name = textIn(part.texts, "name"),
              identity = textIn(part.texts, "identity");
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
      readSavedFile(dir_fd, "run-log.txt", dir + "/run-log.txt",
                    std::min(max_bytes, kMaxSummaryFileBytes));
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
  const std::string path = dir + "/raw-data.json";
  auto notARun = [&](const std::string& why) {
    return Result<RunSummary>{
        .error = Error{path + " is not a run document: " + why}};
  };
  uint64_t size = 0;
  Result<FileHandle> file =
      openSavedFile(dir_fd.get(), "raw-data.json", path,
                    std::min(max_bytes, kMaxSummaryDocumentBytes), size);
  if (file.error) return {.error = file.error};
  SummaryEvents run;
  Error read_error;
  if (!streamJson(file.value, path, size, run, read_error)) {
    if (read_error) return {.error = read_error};
    return notARun(run.error ? run.error.message : "not JSON");
  }
  if (textIn(run.top, "product_name") != kProductName)
    return notARun("no \"product_name\" of this program");
  RunSummary summary{.Status = textIn(run.top, "overall_status"),
                     .Conclusion = textIn(run.top, "service_conclusion"),
                     .Folder = dir};
  if (summary.Status.empty()) return notARun("no text \"overall_status\"");
  if (!run.results_list && !run.results_null)
    return notARun("no \"results\" list");
  for (const char* wanted : {kFail, kWarning})
    for (const SummaryEvents::Row& result : run.results)
      if (textIn(result.texts, "status") == wanted)
        summary.Findings.push_back({wanted, textIn(result.texts, "name"),
                                    textIn(result.texts, "summary")});
  for (const SummaryEvents::Row& part : run.parts)
    summary.Parts.push_back({textIn(part.texts, "status"), partName(part),
                             textIn(part.texts, "location")});
  summary.FindingsWithoutPart = run.unmapped;
  summary.Upload = uploadState(dir_fd.get(), dir,
                               textIn(run.top, "session_code"), max_bytes);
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
