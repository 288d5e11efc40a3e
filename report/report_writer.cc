// Tested by tests/report/report_writer_test.cc.
#include "report/report_writer.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <vector>

#include "probe/files.h"
#include "probe/json_writer.h"

namespace quav {
namespace {

// Turns a run document into three reports, either as files published in an output directory or as
// anonymous files in memory. Both ways share one sequence: makeReports sets the paths, then
// writeAllReports has a ReportMaker called for each report with a callback that writes the content
// to an open descriptor. The maker alone decides where that descriptor comes from and what follows
// once the content is complete. Failures come back as Error values beside the handles already
// stored, so a caller must look at both.
constexpr mode_t kReportFileMode = 0640;
constexpr size_t kWriteChunkBytes = 64 * 1024;

std::string joinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// raw-data.json: the run document, written to the file as it is encoded,
// never whole in memory.
Error writeRunDocument(int fd, const std::string& path,
                       const DiagnosticRun& run) {
  return writeJson(fd, path, toValue(run));
}

// Collects rendered text and writes it in large pieces; after the first
// failed write it drops the rest and keeps that error.
class FileSink {
 public:
  FileSink(int fd, const std::string& path) : fd_(fd), path_(path) {}
  void add(const std::string& text) {
    if (error_) return;
    buffer_ += text;
    // Tested after appending, so a piece may exceed 64 KiB: 60,000 bytes followed by 6,000 make
    // 66,000, past 65,536, and go out together.
    if (buffer_.size() >= kWriteChunkBytes) flush();
  }
  // Must be called when rendering ends: text below the threshold is still in the buffer, and no
  // destructor writes it.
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
    // The sink cannot stop the rendering, so after a failed write the page is still rendered to
    // its end and the text dropped.
    page.render(data, [&sink](const std::string& text) { sink.add(text); });
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  } catch (const std::exception& e) {
    return Error{std::string("template report: ") + e.what()};
  }
  // Rendering can also fail without throwing, which shows only in the page's state. Returning here
  // skips finish(), so the buffered rest is not written.
  if (!page.is_valid())
    return Error{"template report: " + page.error_message()};
  return sink.finish();
}

// Makes the report `name` with its content and returns the open file.
using ReportMaker = std::function<Result<FileHandle>(std::string_view name,
                                                     const ReportContent&)>;

Result<FileHandle> renderTemplate(const ReportMaker& make,
                                  std::string_view name,
                                  std::string_view template_text,
                                  const PageData& data) {
  try {
    // The constructor parses the template before `make` runs, so a malformed one creates no file
    // and leaves an existing report alone.
    kainjow::mustache::mustache page{std::string(template_text)};
    if (!page.is_valid())
      return {.error = Error{"template report: " + page.error_message()}};
    page.set_custom_escape(escapeHTML);
    // The callback holds `page` and `data` by reference, so a maker has to call it before
    // returning and must not keep it.
    return make(name, [&](int fd, const std::string& path) {
      return renderInto(page, data, fd, path);
    });
  } catch (const std::bad_alloc&) {
    return {.error = Error{"out of memory"}};
  } catch (const std::exception& e) {
    return {.error = Error{std::string("template report: ") + e.what()}};
  }
}

// Makes the three reports in order into `out`, stopping at the first error.
void writeAllReports(const DiagnosticRun& run, const ReportMaker& make,
                     Result<ReportPaths>& out) {
  Result<FileHandle> raw =
      make("raw-data.json", [&run](int fd, const std::string& path) {
        return writeRunDocument(fd, path, run);
      });
  // `out` belongs to the caller, so handles stored here survive an exception thrown while a later
  // report is made.
  out.value.RawDataFile = std::move(raw.value);
  if ((out.error = raw.error)) return;
  // Taken once, so both pages print the same time in their footers.
  auto now = std::chrono::system_clock::now();
  Result<FileHandle> results = renderTemplate(
      make, "test-results.html", resultsTemplate(), resultsPageData(run, now));
  out.value.TestResultsFile = std::move(results.value);
  if ((out.error = results.error)) return;
  Result<FileHandle> info =
      renderTemplate(make, "system-info.html", systemInfoTemplate(),
                     systemInfoPageData(run, now));
  out.value.SystemInfoFile = std::move(info.value);
  out.error = info.error;
}

ReportPaths pathsIn(const std::string& output_dir,
                    const std::string& run_log_path) {
  return {.SystemInfo = joinPath(output_dir, "system-info.html"),
          .TestResults = joinPath(output_dir, "test-results.html"),
          .RawData = joinPath(output_dir, "raw-data.json"),
          .RunLog = run_log_path};
}

Result<ReportPaths> makeReports(const DiagnosticRun& run,
                                const ReportMaker& make,
                                const std::string& output_dir,
                                const std::string& run_log_path) {
  Result<ReportPaths> out{.value = pathsIn(output_dir, run_log_path)};
  try {
    writeAllReports(run, make, out);
  } catch (const std::bad_alloc&) {
    // A run document too large for memory ends the reports, not the run:
    // the caller still posts its failure and hands over what was written.
    out.error = Error{"out of memory"};
  }
  return out;
}

// An anonymous file in memory; `name` shows in /proc and in errors.
Result<FileHandle> memoryFile(const std::string& name) {
  // MFD_CLOEXEC keeps programs that the process executes from inheriting the descriptor.
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return {.error = systemError("memfd_create", name)};
  return {.value = FileHandle(fd)};
}

}  // namespace

Result<FileHandle> writeReport(OutputDirectory& dir, std::string_view name,
                               const ReportContent& content) {
  Result<OutputFile> file = dir.create(name, kReportFileMode);
  if (file.error) return {.error = file.error};
  if (Error written = content(file.value.fd(), file.value.path()))
    return {.error = written};  // the temporary file goes with `file`
  // Must come after the content has succeeded, since it puts the file in place of an existing
  // report of that name. Only then does takeFile() pass the open descriptor to the caller.
  if (Error published = dir.publish(file.value)) return {.error = published};
  return {.value = file.value.takeFile()};
}

Result<FileHandle> executeTemplate(OutputDirectory& dir, std::string_view name,
                                   std::string_view template_text,
                                   const PageData& data) {
  return renderTemplate(
      [&dir](std::string_view report, const ReportContent& content) {
        return writeReport(dir, report, content);
      },
      name, template_text, data);
}

Result<ReportPaths> WriteReports(const DiagnosticRun& run, OutputDirectory& dir,
                                 const std::string& run_log_path) {
  return makeReports(
      run,
      [&dir](std::string_view name, const ReportContent& content) {
        return writeReport(dir, name, content);
      },
      dir.path(), run_log_path);
}

Result<ReportPaths> WriteReports(const DiagnosticRun& run,
                                 const std::string& output_dir,
                                 const std::string& run_log_path) {
  auto dir = OutputDirectory::openExisting(output_dir);
  if (!dir.error) return WriteReports(run, *dir.value, run_log_path);
  return {.value = pathsIn(output_dir, run_log_path), .error = dir.error};
}

Result<ReportPaths> WriteReportsToMemory(const DiagnosticRun& run,
                                         const std::string& output_dir,
                                         const std::string& run_log_path,
                                         int run_log_fd) {
  Result<ReportPaths> out = makeReports(
      run,
      [&output_dir](std::string_view name,
                    const ReportContent& content) -> Result<FileHandle> {
        std::string file_name(name);
        Result<FileHandle> file = memoryFile(file_name);
        if (file.error) return file;
        if (Error written = content(file.value.get(),
                                    joinPath(output_dir, file_name.c_str())))
          return {.error = written};
        return file;
      },
      output_dir, run_log_path);
  // A failed report skips the log copy; `out` still carries the reports made before it.
  if (out.error) return out;

  // The run log lies on the file system that failed the reports: keep what
  // can still be read of it, and say where it ends.
  Result<FileHandle> log = memoryFile("run-log.txt");
  if ((out.error = log.error)) return out;
  // The handle owns its descriptor, so it gets a duplicate and `run_log_fd` stays open for the
  // caller.
  FileHandle source(fcntl(run_log_fd, F_DUPFD_CLOEXEC, 0));
  std::string text;
  std::vector<char> buffer(kWriteChunkBytes);
  for (;;) {
    // `text` holds exactly the bytes read so far, so its size is the next offset: after one full
    // piece the second read starts at 65,536.
    ReadOutcome got =
        readAt(source, run_log_path, buffer.data(), buffer.size(), text.size());
    // Appended before the error is looked at, so bytes that arrived ahead of a read error are kept
    // and the note follows them.
    text.append(buffer.data(), got.Bytes);
    if (got.error) {
      text += "\nRun log could not be read back: " + got.error.message + "\n";
      break;
    }
    // A short piece ends the log; a log whose length is an exact multiple of the buffer size takes
    // one more read, of 0 bytes.
    if (got.Bytes < buffer.size()) break;
  }
  // On failure the finished reports are still returned with the error, but RunLogFile stays unset.
  if ((out.error =
           writeAll(log.value.get(), run_log_path, text.data(), text.size())))
    return out;
  out.value.RunLogFile = std::move(log.value);
  return out;
}

}  // namespace quav
