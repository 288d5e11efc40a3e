// Tested by tests/e2e/bench_e2e.cc.
#include "app/bench_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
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

std::vector<KeptRun> runsToUpload(
    const std::string& keep_dir,
    const std::map<std::string, std::string>& machine_codes) {
  std::vector<KeptRun> runs;
  for (const std::string& machine : subdirectories(keep_dir)) {
    std::vector<std::string> names = subdirectories(keep_dir + "/" + machine);
    // An offline run (the diagnostics server was out of reach) goes to the
    // session the bench gave its machine, but only when the machine kept no
    // run of a session: that one's reports must not be replaced. The
    // saved-run upload still refuses it when the session wants other checks.
    bool has_session_run = std::any_of(
        names.begin(), names.end(),
        [](const std::string& name) { return !runFolderCode(name).empty(); });
    auto known = machine_codes.find(machine);
    std::string machine_code =
        known == machine_codes.end() || has_session_run ? "" : known->second;
    for (const std::string& run : names) {
      std::string path = keep_dir + "/" + machine + "/" + run;
      std::string code = runFolderCode(run);
      if (code.empty() && benchRunFolder(run)) code = machine_code;
      if (!code.empty() && !acknowledged(path))
        runs.push_back({.Path = path, .Code = code});
    }
  }
  return runs;
}

void uploadKeptRuns(BenchState& state, const MainHost& host) {
  std::map<std::string, std::string> machine_codes;
  for (const BenchMachine& machine : state.machines())
    if (!machine.Code.empty()) machine_codes[machine.Folder] = machine.Code;
  std::vector<KeptRun> runs = runsToUpload(state.keepDir(), machine_codes);
  if (runs.empty()) {
    state.problem(
        "Upload: every kept run with a session code was acknowledged "
        "already");
    return;
  }
  size_t sent = 0;
  for (const KeptRun& run : runs) {
    Options options;
    options.Upload = run.Path;
    options.Code = run.Code;
    if (runUploadSaved(options, host) == 0) {
      ++sent;
      // Its run log is the PC's and stays as it came: the mark says it.
      if (Error error = writeBenchFile(run.Path + "/" + kBenchUploadedMark, ""))
        state.problem("Upload: " + error.message);
    }
  }
  state.problem(
      strprintf("Upload: %zu of %zu kept runs sent", sent, runs.size()) +
      (sent == runs.size() ? "" : "; the others stay on the bench"));
}

}  // namespace quav
