// A saved run told in a few lines, for the technician's screen (the live
// image's verdict screen, a look over SSH, the demo): the verdict, each
// FAIL and WARNING check with its summary, the parts to check, whether the
// server acknowledged the upload, and the folder. Read from the folder's
// raw-data.json and run-log.txt, both outside input: nothing here needs
// root or the network.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "probe/errors.h"

namespace quav {

struct MainHost;
struct Options;

// The largest run-log.txt the summary reads (whole), and the largest
// raw-data.json (read in one streaming pass, keeping only what it shows: a
// log storm's run document runs to hundreds of megabytes).
inline constexpr uint64_t kMaxSummaryFileBytes = 64ull << 20;
inline constexpr uint64_t kMaxSummaryDocumentBytes = 4ull << 30;

struct RunSummary {
  std::string Status, Conclusion;  // "FAIL", "Action required"
  // "FAIL" or "WARNING" checks in the order the run made them, failures
  // first: the status, the check's name and its one-line summary.
  struct Finding {
    std::string Status, Name, Summary;
  };
  std::vector<Finding> Findings;
  // The parts to check: what the part is and where it sits.
  struct Part {
    std::string Status, Name, Location;
  };
  std::vector<Part> Parts;
  size_t FindingsWithoutPart = 0;
  std::string Upload;  // "acknowledged by the server", "failed: ...", ...
  std::string Folder;
};

// Reads the summary of the run saved in `dir`. Errors name the file:
// "open <dir>/raw-data.json: <reason>", "<dir>/raw-data.json is larger than
// <n> bytes", "<dir>/raw-data.json is not a run document: <reason>".
// `max_bytes` bounds both files (tests); by default each has its own bound.
Result<RunSummary> readRunSummary(const std::string& dir,
                                  uint64_t max_bytes = kMaxSummaryDocumentBytes);

// Writes the summary, every outside text made fit for a terminal line.
void writeRunSummary(const RunSummary& summary, FILE* out);

// The --summary mode: 0 when the run could be read, else 1 with the error.
int runSummary(const Options& options, const MainHost& host);

}  // namespace quav
