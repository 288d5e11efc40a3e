// Writing the local reports: raw-data.json (the run document) and the two
// HTML pages, test-results.html and system-info.html, rendered from the
// embedded templates. Each report is written under a temporary name and
// renamed into place only once it is complete, so a report that could not
// be written whole never replaces or poses as one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "model/model.h"
#include "probe/errors.h"
#include "probe/output_dir.h"
#include "probe/storage_io.h"
#include "report/report_pages.h"

namespace quav {

// The four report files in upload order, and the three reports written here
// held open: the upload reads them through these descriptors, never by
// opening the paths again. A report that was not written has no descriptor.
struct ReportPaths {
  std::string SystemInfo{};   // <dir>/system-info.html
  std::string TestResults{};  // <dir>/test-results.html
  std::string RawData{};      // <dir>/raw-data.json
  std::string RunLog{};       // the run log's path, passed through
  FileHandle SystemInfoFile{}, TestResultsFile{}, RawDataFile{};
  // Only from WriteReportsToMemory: the run log as read back.
  FileHandle RunLogFile{};
};

// Writes raw-data.json, test-results.html and system-info.html into `dir`,
// in that order; the first failure stops the rest and reports already
// written stay. The paths are filled in every case, also with an error
// (e.g. "write /out/raw-data.json: No space left on device"); running out
// of memory is such an error too ("out of memory").
Result<ReportPaths> WriteReports(const DiagnosticRun& run, OutputDirectory& dir,
                                 const std::string& run_log_path);
// The same into the existing directory `output_dir`.
Result<ReportPaths> WriteReports(const DiagnosticRun& run,
                                 const std::string& output_dir,
                                 const std::string& run_log_path);

// Makes the same reports as anonymous files in memory, for the server when
// the output directory cannot take them (a full or failing disk), with a
// copy of what can still be read of the run log (open as `run_log_fd`).
// The paths are those the reports would have had in `output_dir`.
Result<ReportPaths> WriteReportsToMemory(const DiagnosticRun& run,
                                         const std::string& output_dir,
                                         const std::string& run_log_path,
                                         int run_log_fd);

// Writes a report's content into an open file; `path` names it in errors.
using ReportContent = std::function<Error(int fd, const std::string& path)>;

// Writes the report `name` into `dir` with `content`: a new file (0640)
// under a temporary name, renamed over `name` once complete and flushed.
// On failure the temporary file is removed and `name` left as it was.
// Returns the open file.
Result<FileHandle> writeReport(OutputDirectory& dir, std::string_view name,
                               const ReportContent& content);

// Renders `template_text` with `data` as the report `name` in `dir`. A
// template that does not parse is reported before any file is made
// ("template report: ...").
Result<FileHandle> executeTemplate(OutputDirectory& dir, std::string_view name,
                                   std::string_view template_text,
                                   const PageData& data);

}  // namespace quav
