// A dying disk's log storm: synthetic journals of 500,000 and 2,000,000
// distinct "ata1.00: failed command: READ FPDMA QUEUED" lines (a failing
// disk over one long boot) go through the review, the parts mapping and the
// report writing, as the check, the step loop and the session driver do it.
// Each scenario runs in a forked child so that only its own peak resident
// size counts. The figures: that peak divided by the size of the log built
// in the same child (bound: 3 plus 100 MiB over the log size), the size of
// test-results.html (bound: under 1 MB, whatever the log) and of the
// `parts` key of raw-data.json (bound: under 1 MB). It exits 1 when a bound
// is exceeded. With a directory as its argument it leaves the reports of
// the larger log there, to compare them between two builds.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "checks/os_kernel.h"
#include "checks/parts.h"
#include "probe/json_writer.h"
#include "probe/text.h"
#include "report/report_writer.h"

namespace quav {
namespace {

constexpr size_t kLineCounts[] = {500000, 2000000};
constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kPageBound = 1000000;
constexpr size_t kPartsBound = 1000000;

struct Figures {
  size_t log_bytes = 0;
  size_t raw_data_bytes = 0;
  size_t page_bytes = 0;
  size_t parts_bytes = 0;
  long peak_after_log_kib = 0;  // the log alone, before the review
  long peak_kib = 0;
  double seconds = 0;
};

// Peak resident size of this process so far, in KiB.
long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Lines of the form journalctl -o short-iso prints, distinct by their time
// stamps. The text is reserved whole so that building it never holds two
// copies.
std::string syntheticJournal(size_t lines) {
  const char* const format =
      "2025-03-05T%02zu:%02zu:%02zu,%06zu+01:00 pc-17 kernel: ata1.00: failed "
      "command: READ FPDMA QUEUED\n";
  std::string log;
  log.reserve(lines * strprintf(format, 0ul, 0ul, 0ul, 0ul).size());
  for (size_t i = 0; i < lines; ++i)
    log += strprintf(format, i / 360000 % 24, i / 6000 % 60, i / 100 % 60,
                     i % 100 * 10000 + i / 8640000);
  return log;
}

// The parts of a desktop with the failing disk on another port than the
// one the storm names, so that every line of the storm names no part.
std::vector<PartRecord> desktopParts() {
  return {
      {.Kind = kDrivePart, .Name = "sda", .KernelNames = {"ata3", "2:0:0:0"}},
      {.Kind = kDrivePart, .Name = "nvme0n1", .KernelNames = {"nvme0"}},
      {.Kind = kPCIePart, .Name = "0000:00:17.0"},
      {.Kind = kPCIePart, .Name = "0000:00:1c.0"},
      {.Kind = kPCIePart, .Name = "0000:03:00.0"},
      {.Kind = kUSBPart, .Name = "1-2"},
      {.Kind = kUSBPart, .Name = "1-2.4"}};
}

// The size of the `parts` key as raw-data.json writes it.
size_t partsKeyBytes(const DiagnosticRun& run) {
  Value document = toValue(run);
  const Value* parts = document.find("parts");
  return parts == nullptr ? 0 : writeJson(*parts).size();
}

// The scenario, run in the child.
Figures reviewAndWrite(const std::string& dir, size_t lines) {
  Figures figures;
  DiagnosticRun run{.ProductName = "QUAV Diagnostics Linux",
                    .Version = "0.1.0",
                    .Platform = "linux/amd64",
                    .ComputerName = "pc-17",
                    .Mode = "standard",
                    .ModeDisplayName = "Standard Scan",
                    .SessionCode = "AB12C",
                    .OverallStatus = "FAIL",
                    .ServiceConclusion = "Hardware failure confirmed"};
  auto start = std::chrono::steady_clock::now();
  {
    CommandResult log{.Command = "journalctl -k -b --no-pager -o short-iso",
                      .Stdout = syntheticJournal(lines)};
    figures.log_bytes = log.Stdout.size();
    figures.peak_after_log_kib = peakResidentKiB();
    run.Results.push_back(judgeKernelEvents(log, run.Metadata));
  }
  PartFindings found = mapFindings(desktopParts(), run.Results);
  run.Parts = std::move(found.Parts);
  run.Unmapped = std::move(found.Unmapped);
  Result<ReportPaths> written = WriteReports(run, dir, dir + "/run-log.txt");
  figures.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  figures.peak_kib = peakResidentKiB();
  std::error_code ignored;
  if (!written.error) {
    figures.raw_data_bytes =
        std::filesystem::file_size(written.value.RawData, ignored);
    figures.page_bytes =
        std::filesystem::file_size(written.value.TestResults, ignored);
  }
  figures.parts_bytes = partsKeyBytes(run);
  return figures;
}

// Runs the scenario for `lines` in a child; false when it did not finish.
bool measure(const std::string& dir, size_t lines, Figures& figures) {
  int channel[2];
  if (pipe(channel) != 0) return false;
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(channel[0]);
    Figures found = reviewAndWrite(dir, lines);
    bool sent = write(channel[1], &found, sizeof found) ==
                static_cast<ssize_t>(sizeof found);
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  bool received = read(channel[0], &figures, sizeof figures) ==
                  static_cast<ssize_t>(sizeof figures);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return received && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         figures.log_bytes > 0;
}

// Prints the figures of one log; false when one is past its bound.
bool report(size_t lines, const Figures& figures) {
  double log = static_cast<double>(figures.log_bytes);
  double peak = figures.peak_kib * 1024.0;
  double peak_bound = 3 + 100 * kMiB / log;
  std::printf("log: %zu lines, %.1f MiB\n", lines, log / kMiB);
  std::printf("raw-data.json: %.1f MiB\n", figures.raw_data_bytes / kMiB);
  std::printf("test-results.html: %zu bytes (bound: under %zu)\n",
              figures.page_bytes, kPageBound);
  std::printf("parts key: %zu bytes (bound: under %zu)\n", figures.parts_bytes,
              kPartsBound);
  std::printf("review, parts and reports: %.1f s\n", figures.seconds);
  std::printf("peak resident with the log alone: %.1f MiB (ratio %.2f)\n",
              figures.peak_after_log_kib / 1024.0,
              figures.peak_after_log_kib * 1024.0 / log);
  std::printf("peak resident: %.1f MiB\n", peak / kMiB);
  std::printf("ratio peak/log: %.2f (bound at most %.2f: 3 + 100 MiB/log)\n",
              peak / log, peak_bound);
  bool within = figures.page_bytes < kPageBound &&
                figures.parts_bytes < kPartsBound && peak / log <= peak_bound;
  if (!within) std::printf("BOUND EXCEEDED for %zu lines\n", lines);
  return within;
}

}  // namespace
}  // namespace quav

int main(int argc, char** argv) {
  using namespace quav;
  char temporary[] = "/tmp/quav-kernel-memory-XXXXXX";
  bool keep = argc > 1;
  if (!keep && mkdtemp(temporary) == nullptr) return 1;
  std::string dir = keep ? argv[1] : temporary;
  bool within = true;
  for (size_t lines : kLineCounts) {
    Figures figures;
    if (!measure(dir, lines, figures)) {
      std::fprintf(stderr, "the review scenario did not finish\n");
      if (!keep) std::filesystem::remove_all(dir);
      return 1;
    }
    within = report(lines, figures) && within;
  }
  if (!keep) std::filesystem::remove_all(dir);
  return within ? 0 : 1;
}
