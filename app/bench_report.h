// A PC's side of the bench: --bench-hello, and a run's reports to the bench
// (--bench URL). The bench is a helper, never a condition: a bench that
// cannot be reached is a console line, and the run goes on and ends with
// the code it would have had.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "client/bench_client.h"

namespace quav {

class RunLogger;
struct MainHost;
struct Options;

// The name a run's folder gets on the bench: quav-CODE-YYYYmmdd-HHMMSS
// (UTC), or quav-offline-... when `code` is "".
std::string benchRunName(const std::string& code,
                         std::chrono::system_clock::time_point started);

// The --bench-hello mode: prints this PC's code or an empty line, 0; the
// reason on stderr and 1 when the bench cannot be reached or answers
// wrongly.
int runBenchHello(const Options& options, const MainHost& host);

class BenchReporter {
 public:
  // Does nothing when `url` is "" (no --bench). `log` may be null.
  BenchReporter(const std::string& url, FILE* console, RunLogger* log);
  // Posts the run's step; `verdict` "" for none yet.
  void status(const std::string& code, const std::string& step,
              const std::string& verdict);
  // Sends the four reports of `output_dir` as run `run_name`.
  void sendReports(const std::string& run_name, const std::string& output_dir);

 private:
  bool ready();  // the bench's id for this machine, asked for once
  void failed(const Error& error);
  BenchURL url_;
  bool enabled_ = false;
  bool asked_ = false;
  bool warned_ = false;
  std::string id_;
  FILE* console_;
  RunLogger* log_;
};

}  // namespace quav
