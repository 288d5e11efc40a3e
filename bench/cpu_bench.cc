// The sustained CPU workload's batch: nanoseconds per batch on one worker
// and per worker with every logical processor busy, next to the floor of
// 500,000 dependent multiply-adds at this processor's clock. A figure far
// below the floor would mean the batch is not really computed.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "checks/cpu.h"
#include "probe/cpu_info.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

void BM_CPUBatch(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t sum = cpuBatchSum();
    if (sum != kCPUBatchExpected) state.SkipWithError("wrong sum");
    benchmark::DoNotOptimize(sum);
  }
  state.counters["ns_per_term"] = benchmark::Counter(
      double(state.iterations()) * 500000,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CPUBatch)->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_CPUBatch)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2)
    ->Threads(logicalProcessorCount())
    ->UseRealTime();

// The first "cpu MHz" of /proc/cpuinfo; 0 when absent.
double clockMHz() {
  std::string text;
  if (!readFile("/proc/cpuinfo", text)) return 0;
  for (const std::string& line : split(text, '\n'))
    if (startsWith(line, "cpu MHz")) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) return parseFloat(line.substr(colon + 1));
    }
  return 0;
}

}  // namespace
}  // namespace quav

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double mhz = quav::clockMHz();
  if (mhz > 0)
    std::printf(
        "\nFloor: 500,000 dependent multiply-adds at one cycle each = %.0f us "
        "per batch at %.0f MHz (%.3f ns per term)\n",
        500000 / mhz, mhz, 1000 / mhz);
  benchmark::Shutdown();
  return 0;
}
