// Kernel hardware-event review speed: relevantKernelLines over a synthetic
// 200,000-line kernel log against "grep -E -i" with the same event patterns
// over the same file, measured in the same run. Prints our time divided by
// grep's (target: at most 1.0).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "checks/os_kernel.h"
#include "probe/files.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {
using namespace std::chrono_literals;

constexpr int kLines = 200000;
std::string g_log_path;

// Ordinary boot and runtime lines, some with near-miss words ("usb",
// "pcie", "ata", "sd ", "i915", "changed").
const char* const kOrdinary[] = {
    "kernel: usb 1-1.%d: new high-speed USB device number %d using xhci_hcd",
    "kernel: pcieport 0000:00:1c.%d: PME: Signaling with IRQ %d",
    "kernel: ata%d: SATA link up 6.0 Gbps (SStatus 133 SControl 300)",
    "kernel: sd 0:0:0:%d: [sda] %d 512-byte logical blocks",
    "kernel: EXT4-fs (sda%d): mounted filesystem with ordered data mode",
    "kernel: IPv6: ADDRCONF(NETDEV_CHANGE): eth%d: link becomes ready %d",
    "kernel: i915 0000:00:02.0: [drm] Finished loading DMC firmware %d.%d",
    "kernel: audit: type=1400 audit(%d.123:%d): apparmor=\"STATUS\"",
    "kernel: perf: interrupt took too long (%d > 2500), lowering rate %d",
    "kernel: wlan0: associated with access point, aid=%d rssi=-%d",
    "kernel: nvme nvme%d: %d/0/0 default/read/poll queues",
    "kernel: input: Logitech USB Receiver as /devices/pci0000:00/%d/%d",
};

// One line for each pattern, plus benign forms.
const char* const kEvents[] = {
    "kernel: mce: [Hardware Error]: Machine check events logged %d %d",
    "kernel: Machine check poll done on CPU %d (%d)",
    "kernel: mce: CPU%d: Core temperature above threshold %d",
    "kernel: EDAC MC%d: %d CE memory read error on DIMM_A1",
    "kernel: pcieport 0000:00:1c.%d: PCIe Bus Error: severity=Corrected %d",
    "kernel: pcieport 0000:00:1c.%d: AER: Corrected error received %d",
    "kernel: blk_update_request: I/O error, dev sda, sector %d op %d",
    "kernel: ata%d.00: failed command: READ FPDMA QUEUED tag %d",
    "kernel: EXT4-fs error (device sda%d): ext4_find_entry:%d",
    "kernel: i915 0000:00:02.%d: [drm] GPU HANG: ecode 9:1:%d",
    "kernel: usb %d-1: device descriptor read/64, error -%d",
    "kernel: i915 0000:00:02.%d: vgaarb: changed VGA decodes %d",
    "kernel: EDAC MC: Ver: 3.0.%d (%d)",
};

std::string syntheticLog() {
  std::string log;
  log.reserve(kLines * 90);
  const size_t ordinary = sizeof kOrdinary / sizeof kOrdinary[0];
  const size_t events = sizeof kEvents / sizeof kEvents[0];
  for (int i = 0; i < kLines; ++i) {
    // About one line in a hundred is an event.
    const char* format =
        i % 97 == 0 ? kEvents[(i / 97) % events] : kOrdinary[i % ordinary];
    log += strprintf("[%6d.%06d] ", i / 100, (i * 7919) % 1000000);
    log += strprintf(format, i % 10, i);
    log += '\n';
  }
  return log;
}

// The grep command line: grep -E takes the patterns without RE2's inline
// "(?i)"; -i stands in. The patterns are our own constants without single
// quotes, so quoting them for the shell is safe.
std::string grepCommand(const char* locale) {
  std::string command = std::string(locale) + " grep -E -i";
  for (const std::string& pattern : kernelEventPatterns())
    command += " -e '" + pattern.substr(4) + "'";
  return command + " '" + g_log_path + "'";
}

void BM_RelevantKernelLines(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) {
    std::string text;
    readFile(g_log_path, text);
    found = relevantKernelLines(text).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["lines"] = static_cast<double>(found);
}
BENCHMARK(BM_RelevantKernelLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs grep and reads all it prints, counting the lines. Wall time is what
// counts: grep works in another process.
double childCPUMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void grepLines(benchmark::State& state, const char* locale) {
  std::string command = grepCommand(locale);
  size_t found = 0;
  double cpu_before = childCPUMilliseconds();
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("popen failed");
      return;
    }
    char buffer[65536];
    found = 0;
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
      for (size_t i = 0; i < n; ++i) found += buffer[i] == '\n';
    pclose(pipe);
  }
  state.counters["lines"] = static_cast<double>(found);
  // grep's own processor time (with the shell's), which a loaded machine
  // disturbs less than wall time.
  state.counters["child_cpu_ms"] = benchmark::Counter(
      childCPUMilliseconds() - cpu_before, benchmark::Counter::kAvgIterations);
}

void BM_GrepKernelLines(benchmark::State& state) { grepLines(state, ""); }
BENCHMARK(BM_GrepKernelLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same grep in the C locale, its fastest mode.
void BM_GrepKernelLinesCLocale(benchmark::State& state) {
  grepLines(state, "LC_ALL=C");
}
BENCHMARK(BM_GrepKernelLinesCLocale)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark.
    for (const Run& run : runs) {
      std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
        continue;
      if (run.run_type != Run::RT_Aggregate && times.contains(name)) continue;
      times[name] = run.GetAdjustedRealTime();
      auto child = run.counters.find("child_cpu_ms");
      cpu_ms[name] = child != run.counters.end() ? child->second.value
                                                 : run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times, cpu_ms;
};
}  // namespace
}  // namespace quav

int main(int argc, char** argv) {
  using namespace quav;
  char dir[] = "/tmp/quav-kernel-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_log_path = std::string(dir) + "/kern.log";
  {
    std::string log = syntheticLog();
    Result<int> file = createOutputFile(g_log_path, 0600);
    if (file.error) return 1;
    Error written = writeAll(file.value, g_log_path, log.data(), log.size());
    close(file.value);
    if (written) return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double ours = reporter.times["BM_RelevantKernelLines"];
  double grep = reporter.times["BM_GrepKernelLines"];
  double grep_c = reporter.times["BM_GrepKernelLinesCLocale"];
  if (ours > 0 && grep > 0 && grep_c > 0) {
    std::printf("ratio ours/grep wall time (inherited locale): %.3f\n",
                ours / grep);
    std::printf("ratio ours/grep wall time (LC_ALL=C): %.3f\n", ours / grep_c);
  }
  double ours_cpu = reporter.cpu_ms["BM_RelevantKernelLines"];
  double grep_cpu = reporter.cpu_ms["BM_GrepKernelLines"];
  double grep_c_cpu = reporter.cpu_ms["BM_GrepKernelLinesCLocale"];
  if (ours_cpu > 0 && grep_cpu > 0 && grep_c_cpu > 0) {
    std::printf("ratio ours/grep processor time (inherited locale): %.3f\n",
                ours_cpu / grep_cpu);
    std::printf("ratio ours/grep processor time (LC_ALL=C): %.3f\n",
                ours_cpu / grep_c_cpu);
  }
  unlink(g_log_path.c_str());
  rmdir(dir);
  return 0;
}
