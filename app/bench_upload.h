// The bench's "upload": every run kept on the bench that the diagnostics
// server has not acknowledged is sent with the saved-run upload
// (--upload DIR CODE), one after the other.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "probe/errors.h"

namespace quav {

class BenchState;
struct MainHost;

// The name of the mark a run folder gets once the bench sent it.
inline constexpr char kBenchUploadedMark[] = ".uploaded-by-bench";

struct KeptRun {
  std::string Path;  // keep_dir/<machine>/<run>
  std::string Code;  // the session it goes to
};

// The run folders under `keep_dir` still to send: no acknowledgement in
// their run log and no mark of an earlier upload from the bench, with a
// session code in their name or, for an offline run of a machine that kept
// no session's run, the code the bench gave the machine (`machine_codes`:
// machine folder -> code). In name order.
std::vector<KeptRun> runsToUpload(
    const std::string& keep_dir,
    const std::map<std::string, std::string>& machine_codes);

// Writes `text` as the file `path` (made afresh, never through a symbolic
// link); an error naming the path.
Error writeBenchFile(const std::string& path, const std::string& text);

// Sends each of them; a line on the screen says how it went.
void uploadKeptRuns(BenchState& state, const MainHost& host);

}  // namespace quav
