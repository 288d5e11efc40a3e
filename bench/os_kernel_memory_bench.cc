// Kernel hardware-event review memory: a synthetic journal of 2,000,000
// distinct "ata1.00: failed command: READ FPDMA QUEUED" lines (a failing
// disk over one long boot) goes through the review and the report writing,
// as the check and the session driver do it. The scenario runs in a forked
// child so that only its own peak resident size counts; the figure is that
// peak divided by the size of the log built in the same child (target: at
// most 3 plus 100 MiB over the log size). With a directory as its argument
// it leaves the reports there, to compare them between two builds.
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
#include "probe/text.h"
#include "report/report_writer.h"

namespace quav {
namespace {

constexpr size_t kLines = 2000000;
constexpr double kMiB = 1024.0 * 1024.0;

struct Figures {
  size_t log_bytes = 0;
  size_t raw_data_bytes = 0;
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
std::string syntheticJournal() {
  const char* const format =
      "2025-03-05T%02zu:%02zu:%02zu,%06zu+01:00 pc-17 kernel: ata1.00: failed "
      "command: READ FPDMA QUEUED\n";
  std::string log;
  log.reserve(kLines * strprintf(format, 0ul, 0ul, 0ul, 0ul).size());
  for (size_t i = 0; i < kLines; ++i)
    log += strprintf(format, i / 360000 % 24, i / 6000 % 60, i / 100 % 60,
                     i % 100 * 10000 + i / 8640000);
  return log;
}

// The scenario, run in the child.
Figures reviewAndWrite(const std::string& dir) {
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
                      .Stdout = syntheticJournal()};
    figures.log_bytes = log.Stdout.size();
    figures.peak_after_log_kib = peakResidentKiB();
    run.Results.push_back(judgeKernelEvents(log, run.Metadata));
  }
  Result<ReportPaths> written = WriteReports(run, dir, dir + "/run-log.txt");
  figures.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  figures.peak_kib = peakResidentKiB();
  std::error_code ignored;
  if (!written.error)
    figures.raw_data_bytes =
        std::filesystem::file_size(written.value.RawData, ignored);
  return figures;
}

}  // namespace
}  // namespace quav

int main(int argc, char** argv) {
  using namespace quav;
  char temporary[] = "/tmp/quav-kernel-memory-XXXXXX";
  bool keep = argc > 1;
  std::string dir = keep ? argv[1] : "";
  if (!keep && mkdtemp(temporary) == nullptr) return 1;
  if (!keep) dir = temporary;
  int channel[2];
  if (pipe(channel) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(channel[0]);
    Figures figures = reviewAndWrite(dir);
    bool sent = write(channel[1], &figures, sizeof figures) ==
                static_cast<ssize_t>(sizeof figures);
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  Figures figures;
  bool received = read(channel[0], &figures, sizeof figures) ==
                  static_cast<ssize_t>(sizeof figures);
  int status = 0;
  waitpid(child, &status, 0);
  if (!keep) std::filesystem::remove_all(dir);
  if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      figures.log_bytes == 0) {
    std::fprintf(stderr, "the review scenario did not finish\n");
    return 1;
  }
  double log = static_cast<double>(figures.log_bytes);
  double peak = figures.peak_kib * 1024.0;
  std::printf("log: %zu lines, %.1f MiB\n", kLines, log / kMiB);
  std::printf("raw-data.json: %.1f MiB\n", figures.raw_data_bytes / kMiB);
  std::printf("review and reports: %.1f s\n", figures.seconds);
  std::printf("peak resident with the log alone: %.1f MiB (ratio %.2f)\n",
              figures.peak_after_log_kib / 1024.0,
              figures.peak_after_log_kib * 1024.0 / log);
  std::printf("peak resident: %.1f MiB\n", peak / kMiB);
  std::printf("ratio peak/log: %.2f (target at most %.2f: 3 + 100 MiB/log)\n",
              peak / log, 3 + 100 * kMiB / log);
  return 0;
}
