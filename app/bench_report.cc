// Tested by tests/e2e/bench_e2e.cc.
#include "app/bench_report.h"

#include <ctime>

#include "app/options.h"
#include "app/run_main.h"
#include "model/run_logger.h"
#include "probe/console.h"
#include "probe/machine_identity.h"
#include "probe/text.h"

namespace quav {

std::string benchRunName(const std::string& code,
                         std::chrono::system_clock::time_point started) {
  time_t t = std::chrono::system_clock::to_time_t(started);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return "quav-" + (code.empty() ? std::string("offline") : code) + "-" + stamp;
}

int runBenchHello(const Options& options, const MainHost& host) {
  Result<BenchURL> url = parseBenchURL(options.BenchHello);
  Result<BenchHello> hello = url.error
                                 ? Result<BenchHello>{.error = url.error}
                                 : benchHello(url.value, readMachineIdentity());
  if (hello.error) {
    std::fprintf(host.err, "Bench server not reached: %s\n",
                 consoleSafe(hello.error.message).c_str());
    std::fflush(host.err);
    return 1;
  }
  std::fprintf(host.out, "%s\n", consoleSafe(hello.value.Code).c_str());
  std::fflush(host.out);
  silenceConsoleAfterFailure(host.out);
  return 0;
}

BenchReporter::BenchReporter(const std::string& url, FILE* console,
                             RunLogger* log)
    : console_(console), log_(log) {
  if (url.empty()) return;
  Result<BenchURL> parsed = parseBenchURL(url);
  if (parsed.error) {
    failed(parsed.error);
    return;
  }
  url_ = parsed.value;
  enabled_ = true;
}

void BenchReporter::failed(const Error& error) {
  if (log_) log_->Line("Bench server: " + error.message);
  if (warned_) return;
  // One line on the console is enough; the run log has every failure.
  warned_ = true;
  std::fprintf(console_, "Bench server not reached (the run goes on): %s\n",
               consoleSafe(error.message).c_str());
  std::fflush(console_);
  silenceConsoleAfterFailure(console_);
}

bool BenchReporter::ready() {
  if (!enabled_) return false;
  if (!id_.empty()) return true;
  if (asked_) return false;
  asked_ = true;
  Result<BenchHello> hello = benchHello(url_, readMachineIdentity());
  if (hello.error) {
    failed(hello.error);
    return false;
  }
  id_ = hello.value.Id;
  return true;
}

void BenchReporter::status(const std::string& code, const std::string& step,
                           const std::string& verdict) {
  if (!ready()) return;
  if (Error error = benchStatus(url_, id_, code, step, verdict)) failed(error);
}

void BenchReporter::sendReports(const std::string& run_name,
                                const std::string& output_dir) {
  if (!ready()) return;
  int sent = 0;
  for (const char* file : {"raw-data.json", "test-results.html",
                           "system-info.html", "run-log.txt"}) {
    if (Error error =
            benchPutReport(url_, id_, run_name, file, output_dir + "/" + file))
      failed(error);
    else
      ++sent;
  }
  if (log_) log_->Printf("Bench server: %d of 4 reports kept there.", sent);
}

}  // namespace quav
