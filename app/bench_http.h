// The bench server's answers over HTTP: the boot files under the served
// directory (GET and HEAD only, never a file outside it, never a directory
// listing) and the machines' API under /api/machine.
#pragma once

#include <string>

#include "app/bench_state.h"
#include "client/http_server.h"

namespace quav {

// Answers one request: files from `http_root` (an absolute directory), the
// API from `state`.
void answerBenchRequest(HttpExchange& exchange, const std::string& http_root,
                        BenchState& state);

// Writes the body of `exchange` as `dir`/`file`: into a temporary name
// beside it, flushed to the disk, then renamed over it, so that a report is
// there whole or not at all. Errors name the step that failed.
Error keepUploadedFile(HttpExchange& exchange, const std::string& dir,
                       const std::string& file);

}  // namespace quav
