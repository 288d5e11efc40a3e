// Tested by tests/report/report_writer_test.cc.
#include "report/report_writer.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>

#include "probe/files.h"
#include "probe/json_writer.h"

namespace quav {
namespace {

constexpr mode_t kReportFileMode = 0640;
constexpr size_t kWriteChunkBytes = 64 * 1024;

std::string joinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// A close that fails can be the only sign that buffered data never reached
// the disk (NFS reports write errors there), so it is an error too.
Error closeFile(int fd, const std::string& path) {
  if (close(fd) != 0 && errno != EINTR)
    return Error{"close " + path + ": " + std::strerror(errno)};
  return {};
}

// The document goes to the file as it is encoded, never whole in memory.
Error writeJsonFile(const std::string& path, const Value& document) {
  Result<int> fd = createOutputFile(path, kReportFileMode);
  if (fd.error) return fd.error;
  Error written = writeJson(fd.value, path, document);
  Error closed = closeFile(fd.value, path);
  return written ? written : closed;
}

// Collects rendered text and writes it in large pieces; after the first
// failed write it drops the rest and keeps that error.
class FileSink {
 public:
  FileSink(int fd, const std::string& path) : fd_(fd), path_(path) {}
  void add(const std::string& text) {
    if (error_) return;
    buffer_ += text;
    if (buffer_.size() >= kWriteChunkBytes) flush();
  }
  Error finish() {
    flush();
    return error_;
  }

 private:
  void flush() {
    if (error_ || buffer_.empty()) return;
    error_ = writeAll(fd_, path_, buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  int fd_;
  const std::string& path_;
  std::string buffer_;
  Error error_;
};

Error renderInto(kainjow::mustache::mustache& page, const PageData& data,
                 int fd, const std::string& path) {
  FileSink sink(fd, path);
  try {
    page.render(data, [&sink](const std::string& text) { sink.add(text); });
  } catch (const std::exception& e) {
    return Error{std::string("template report: ") + e.what()};
  }
  if (!page.is_valid())
    return Error{"template report: " + page.error_message()};
  return sink.finish();
}

}  // namespace

Error executeTemplate(const std::string& path, std::string_view template_text,
                      const PageData& data) {
  try {
    kainjow::mustache::mustache page{std::string(template_text)};
    if (!page.is_valid())
      return Error{"template report: " + page.error_message()};
    page.set_custom_escape(escapeHTML);
    Result<int> fd = createOutputFile(path, kReportFileMode);
    if (fd.error) return fd.error;
    Error rendered = renderInto(page, data, fd.value, path);
    Error closed = closeFile(fd.value, path);
    return rendered ? rendered : closed;
  } catch (const std::exception& e) {
    return Error{std::string("template report: ") + e.what()};
  }
}

Result<ReportPaths> WriteReports(const DiagnosticRun& run,
                                 const std::string& output_dir,
                                 const std::string& run_log_path) {
  Result<ReportPaths> out{
      .value = {.SystemInfo = joinPath(output_dir, "system-info.html"),
                .TestResults = joinPath(output_dir, "test-results.html"),
                .RawData = joinPath(output_dir, "raw-data.json"),
                .RunLog = run_log_path}};
  const ReportPaths& paths = out.value;
  out.error = writeJsonFile(paths.RawData, toValue(run));
  if (out.error) return out;
  auto now = std::chrono::system_clock::now();
  out.error = executeTemplate(paths.TestResults, resultsTemplate(),
                              resultsPageData(run, now));
  if (out.error) return out;
  out.error = executeTemplate(paths.SystemInfo, systemInfoTemplate(),
                              systemInfoPageData(run, now));
  return out;
}

}  // namespace quav
