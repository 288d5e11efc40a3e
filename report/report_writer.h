// Writing the local reports: raw-data.json (the run document) and the two
// HTML pages, test-results.html and system-info.html, rendered from the
// embedded templates.
#pragma once

#include <string>
#include <string_view>

#include "probe/errors.h"
#include "report/report_pages.h"
#include "runner/model/model.h"

namespace quav {

// The four report files in upload order.
struct ReportPaths {
  std::string SystemInfo{};   // <dir>/system-info.html
  std::string TestResults{};  // <dir>/test-results.html
  std::string RawData{};      // <dir>/raw-data.json
  std::string RunLog{};       // the run log's path, passed through
};

// Writes raw-data.json, test-results.html and system-info.html into
// `output_dir`, in that order; the first failure stops the rest and files
// already written stay. The paths are filled in every case, also with an
// error (e.g. "open /out/raw-data.json: Permission denied").
Result<ReportPaths> WriteReports(const DiagnosticRun& run,
                                 const std::string& output_dir,
                                 const std::string& run_log_path);

// Renders `template_text` with `data` into `path`, creating it with
// permission bits 0640 (or truncating it) without following a symbolic
// link. A template that does not parse is reported before the file is
// touched ("template report: ..."); a failure while writing leaves a
// partial file and is returned.
Error executeTemplate(const std::string& path, std::string_view template_text,
                      const PageData& data);

}  // namespace quav
