// Fill-and-verify throughput of each memory pattern over a 256 MiB buffer,
// as a ratio to memset plus memcmp over the same buffer in the same run.
// The constant and checkerboard patterns should reach at least 0.5, the
// address-derived 0.4 and the seeded pseudo-random 0.2. The sustained
// workload's verification pass is measured against a memcmp with a
// prepared reference block and should reach 0.8.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "checks/memory.h"

namespace quav {
namespace {

constexpr size_t kBufferBytes = 256 * kMiB;

uint8_t* sharedBuffer() {
  static Result<MappedBuffer> buffer = mapMemory(kBufferBytes);
  if (buffer.error) {
    std::fprintf(stderr, "%s\n", buffer.error.message.c_str());
    std::abort();
  }
  std::memset(buffer.value.data(), 0, kBufferBytes);  // touch every page once
  return buffer.value.data();
}

// The same bytes written and read: memset over the whole buffer, then
// memcmp of its two halves, which are equal and so compared to the end.
void BM_MemsetMemcmp(benchmark::State& state) {
  uint8_t* data = sharedBuffer();
  int value = 0;
  for (auto _ : state) {
    std::memset(data, value++ & 0xFF, kBufferBytes);
    benchmark::ClobberMemory();
    int differs = std::memcmp(data, data + kBufferBytes / 2, kBufferBytes / 2);
    benchmark::DoNotOptimize(differs);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBufferBytes);
}
BENCHMARK(BM_MemsetMemcmp)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Pattern(benchmark::State& state) {
  uint8_t* data = sharedBuffer();
  size_t index = static_cast<size_t>(state.range(0));
  state.SetLabel(memoryPatterns()[index].Name);
  for (auto _ : state) {
    auto mismatch = runMemoryPattern(index, data, kBufferBytes);
    if (mismatch) state.SkipWithError("unexpected mismatch");
    benchmark::DoNotOptimize(mismatch);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBufferBytes);
}
BENCHMARK(BM_Pattern)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// The sustained workload's verification pass over four chunks, against a
// memcmp of the same bytes with a reference block prepared beforehand.
constexpr uint64_t kPressureChunks = 4;

uint8_t* pressureChunks() {
  static uint8_t* data = [] {
    uint8_t* chunks = sharedBuffer();
    for (uint64_t c = 0; c < kPressureChunks; ++c)
      fillPressureChunk(c, chunks + c * kPressureChunkBytes,
                        kPressureChunkBytes);
    return chunks;
  }();
  return data;
}

void BM_PressureMemcmp(benchmark::State& state) {
  const uint8_t* data = pressureChunks();
  constexpr size_t kBlock = 4096;
  std::vector<std::vector<uint8_t>> blocks(kPressureChunks);
  for (uint64_t c = 0; c < kPressureChunks; ++c) {
    blocks[c].resize(kBlock);
    fillPressureChunk(c, blocks[c].data(), kBlock);
  }
  for (auto _ : state) {
    benchmark::ClobberMemory();
    int differs = 0;
    for (uint64_t c = 0; c < kPressureChunks; ++c)
      for (size_t k = 0; k < kPressureChunkBytes; k += kBlock)
        differs |= std::memcmp(data + c * kPressureChunkBytes + k,
                               blocks[c].data(), kBlock);
    benchmark::DoNotOptimize(differs);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPressureChunks *
                          kPressureChunkBytes);
}
BENCHMARK(BM_PressureMemcmp)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PressurePass(benchmark::State& state) {
  const uint8_t* data = pressureChunks();
  for (auto _ : state) {
    benchmark::ClobberMemory();
    for (uint64_t c = 0; c < kPressureChunks; ++c) {
      auto mismatch = firstPressureMismatch(c, data + c * kPressureChunkBytes,
                                            kPressureChunkBytes);
      if (mismatch) state.SkipWithError("unexpected mismatch");
      benchmark::DoNotOptimize(mismatch);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPressureChunks *
                          kPressureChunkBytes);
}
BENCHMARK(BM_PressurePass)->Unit(benchmark::kMillisecond)->MinTime(2);

// Prints the usual table and keeps each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      seconds_[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                        run.report_label};
  }
  void printRatios() const {
    auto base = seconds_.find("BM_MemsetMemcmp/min_time:2.000");
    if (base == seconds_.end()) return;
    std::printf("\nThroughput ratio to memset+memcmp (higher is better):\n");
    for (const auto& [name, entry] : seconds_)
      if (name.rfind("BM_Pattern", 0) == 0)
        std::printf("  %-22s %.2f\n", entry.second.c_str(),
                    base->second.first / entry.first);
    auto memcmp_pass = seconds_.find("BM_PressureMemcmp/min_time:2.000");
    auto pass = seconds_.find("BM_PressurePass/min_time:2.000");
    if (memcmp_pass != seconds_.end() && pass != seconds_.end())
      std::printf(
          "\nSustained workload pass ratio to memcmp with a reference "
          "block: %.2f\n",
          memcmp_pass->second.first / pass->second.first);
  }

 private:
  std::map<std::string, std::pair<double, std::string>> seconds_;
};

}  // namespace
}  // namespace quav

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quav::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
