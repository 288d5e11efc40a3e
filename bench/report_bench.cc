// Report writing on a large run document. The baseline writes only
// raw-data.json (JSON encoding and one file write); the measured case is the
// whole WriteReports, which adds the two rendered HTML pages. The ratio of
// the two is printed at the end, so the figure does not depend on the
// machine's speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "model/verdicts.h"
#include "probe/files.h"
#include "probe/json_writer.h"
#include "report/report_writer.h"

namespace quav {
namespace {

// 25 results with 40 detail lines each and ten inventory sections of 20
// items and a 300-row table: far more than a real run carries.
DiagnosticRun largeRun() {
  DiagnosticRun run{.ProductName = "QUAV Diagnostics Linux",
                    .Version = "0.1.0",
                    .ComputerName = "bench-host",
                    .ModeDisplayName = "Burn-in <stress> & soak",
                    .Customer = "Jane \"JD\" Doe"};
  const char* statuses[] = {"PASS", "WARNING", "FAIL", "INFO", "INCOMPLETE"};
  for (int i = 0; i < 25; ++i) {
    // The indexes wrap at different lengths, so result 13 is back at category 0 while it takes
    // domain 1 and status INCOMPLETE. Each status lands on five of the 25 results. The fixed 13
    // and 6 need lists of at least that many entries. Markup characters and quotes in the texts
    // give the HTML escaping real work.
    DiagnosticResult r{
        .Category = categoryOrder()[i % 13],
        .Domain = domainOrder()[i % 6],
        .Name = "Check number " + std::to_string(i),
        .Status = statuses[i % 5],
        .Summary = "Summary with <markup> & 'quotes' " + std::to_string(i),
        .Reason = "Because the value was 93% of the limit.",
        .Evidence = "smartctl: attribute 5 raw 112",
        .Recommended = "Replace the part & retest.",
        .DurationSeconds = 1.5 * i};
    for (int d = 0; d < 40; ++d)
      r.Details.push_back("detail line " + std::to_string(d) +
                          ": /sys/devices/pci0000:00/0000:00:1f.2 <ok>");
    run.Results.push_back(std::move(r));
  }
  for (int s = 0; s < 10; ++s) {
    InventorySection section{.Title = "Section " + std::to_string(s)};
    for (int k = 0; k < 20; ++k)
      section.Items["key " + std::to_string(k)] =
          "value <" + std::to_string(k) + ">";
    InventoryTable table{.Title = "Devices",
                         .Columns = {"Address", "Vendor", "Device", "Class",
                                     "Driver", "Status"}};
    for (int row = 0; row < 300; ++row)
      table.Rows.push_back({"0000:00:" + std::to_string(row), "Intel & Co",
                            "Device \"" + std::to_string(row) + "\"", "Bridge",
                            "pcieport", "ok"});
    section.Tables.push_back(std::move(table));
    run.Inventory.push_back(std::move(section));
  }
  // The order matters here: the domains are worked out from the finished results, and the overall
  // verdict needs both. A result added after this point would be missing from the status and
  // conclusion.
  run.Domains = calculateDomains(run.Results);
  OverallVerdict verdict = calculateOverall(run.Domains, run.Results);
  run.OverallStatus = verdict.Status;
  run.ServiceConclusion = verdict.Conclusion;
  return run;
}

// Holds the document and the output directory that both benchmarks use, so the two timings compare
// the same input written to the same place.
struct Fixture {
  DiagnosticRun run = largeRun();
  std::string dir;
  Fixture() {
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // created.
    char pattern[] = "/tmp/quav-report-bench-XXXXXX";
    dir = mkdtemp(pattern) ? pattern : "/tmp";
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// The static is built on the first call and reused after that. Both benchmarks call this before
// their timed loop, so building the document is not part of either figure.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RawDataOnly(benchmark::State& state) {
  Fixture& f = fixture();
  std::string path = f.dir + "/raw-data.json";
  for (auto _ : state) {
    // The conversion to a value tree sits inside the loop, so the baseline pays for it on every
    // iteration along with the encoding.
    std::string json = writeJson(toValue(f.run));
    Result<int> fd = createOutputFile(path, 0640);
    if (fd.error) {
      state.SkipWithError(fd.error.message.c_str());
      // Leaving the loop keeps the failed descriptor away from writeAll and close.
      break;
    }
    Error written = writeAll(fd.value, path, json.data(), json.size());
    // Closed before the write error is looked at, so a failed write does not leak the descriptor.
    close(fd.value);
    if (written) state.SkipWithError(written.message.c_str());
  }
}
// The unit changes only how the console table shows the time; the reporter below still works in
// seconds.
BENCHMARK(BM_RawDataOnly)->Unit(benchmark::kMillisecond);

void BM_WriteReports(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Result<ReportPaths> written = WriteReports(f.run, f.dir, "");
    if (written.error) state.SkipWithError(written.error.message.c_str());
  }
}
BENCHMARK(BM_WriteReports)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each benchmark's mean time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by benchmark name. A name reported again overwrites the earlier figure, so with
  // repetitions the last one stands.
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The accumulated time is the total over all iterations, in seconds: 0.5 s over 100 iterations
    // is stored as 0.005. Runs with no iterations are left out, which also avoids dividing by
    // zero.
    for (const auto& run : runs)
      if (run.iterations > 0)
        seconds[run.benchmark_name()] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
    // The base class still has to be called, or the usual table would not be printed.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace quav

int main(int argc, char** argv) {
  // Must come before the run, since it reads the library's own flags, such as a filter, from the
  // command line.
  benchmark::Initialize(&argc, argv);
  quav::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Looking up a missing name yields 0, so a benchmark that was filtered out or never completed an
  // iteration suppresses the ratio line below. With 0.010 s and 0.030 s it prints 3.00x (30.00 ms
  // vs 10.00 ms).
  double base = reporter.seconds["BM_RawDataOnly"];
  double full = reporter.seconds["BM_WriteReports"];
  if (base > 0 && full > 0)
    std::printf(
        "WriteReports / raw-data.json alone: %.2fx (%.2f ms vs %.2f ms)\n",
        full / base, full * 1e3, base * 1e3);
  benchmark::Shutdown();
  return 0;
}
