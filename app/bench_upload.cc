// Tested by tests/e2e/bench_e2e.cc.
#include "app/bench_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/bench_codes.h"
#include "app/bench_state.h"
#include "app/options.h"
#include "app/summary.h"
#include "app/upload_saved.h"
#include "probe/files.h"
#include "probe/readers.h"
#include "probe/storage_io.h"
#include "probe/text.h"

namespace quav {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind))
      found.push_back(it->path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool acknowledged(const std::string& run_dir) {
  if (pathExists(run_dir + "/" + kBenchUploadedMark)) return true;
  Result<RunSummary> summary = readRunSummary(run_dir);
  return !summary.error && summary.value.Upload == "acknowledged by the server";
}

}  // namespace

Error writeBenchFile(const std::string& path, const std::string& text) {
  FileHandle file(open(path.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (!file.isOpen()) return systemError("create", path);
  if (Error error = writeAll(file.get(), path, text.data(), text.size()))
    return error;
  return file.close(path);
}

std::vector<std::string> runsToUpload(const std::string& keep_dir) {
  std::vector<std::string> runs;
  for (const std::string& machine : subdirectories(keep_dir))
    for (const std::string& run : subdirectories(keep_dir + "/" + machine)) {
      std::string path = keep_dir + "/" + machine + "/" + run;
      if (!runFolderCode(run).empty() && !acknowledged(path))
        runs.push_back(path);
    }
  return runs;
}

void uploadKeptRuns(BenchState& state, const MainHost& host) {
  std::vector<std::string> runs = runsToUpload(state.keepDir());
  if (runs.empty()) {
    state.problem(
        "Upload: every kept run with a session code was "
        "acknowledged already");
    return;
  }
  size_t sent = 0;
  for (const std::string& run : runs) {
    Options options;
    options.Upload = run;
    options.Code = runFolderCode(fs::path(run).filename().string());
    if (runUploadSaved(options, host) == 0) {
      ++sent;
      // Its run log is the PC's and stays as it came: the mark says it.
      if (Error error = writeBenchFile(run + "/" + kBenchUploadedMark, ""))
        state.problem("Upload: " + error.message);
    }
  }
  state.problem(
      strprintf("Upload: %zu of %zu kept runs sent", sent, runs.size()) +
      (sent == runs.size() ? "" : "; the others stay on the bench"));
}

}  // namespace quav
