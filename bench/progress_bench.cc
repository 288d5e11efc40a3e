// What the live progress line costs the work it reports on. Each iteration
// runs the same work twice, in alternating order: once as without a
// terminal (no counters, whole-buffer sweeps) and once publishing to a live
// line whose ticker draws on a pseudo-terminal. The "cost" counter is the
// live time over the plain time for the same work (1.000 = free); the
// target is at most 1.01. Times are processor time, not wall time, so that
// other work on a busy machine does not swamp a difference of 1 %: the
// pattern sweeps count the benchmark thread's time, the workload the whole
// process's (its workers and the line's ticker).
#include <benchmark/benchmark.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "checks/cpu.h"
#include "checks/memory.h"
#include "probe/cpu_info.h"
#include "runner/live_line.h"

namespace quav {
namespace {

constexpr size_t kBufferBytes = 256 * kMiB;

double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// A pseudo-terminal whose output is read and dropped, and a live line on it.
class DrainedTerminal {
 public:
  DrainedTerminal() {
    winsize size{.ws_row = 24, .ws_col = 100};
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
      std::perror("openpty");
      std::abort();
    }
    drain_ = std::thread([this] {
      char buffer[4096];
      while (read(master_, buffer, sizeof buffer) > 0) {
      }
    });
    out_ = fdopen(dup(slave_), "w");
    line_ = std::make_unique<LiveLine>(out_, "xterm");
    if (line_->sink() == nullptr) {
      std::fprintf(stderr, "the pseudo-terminal is not a smart terminal\n");
      std::abort();
    }
  }
  ~DrainedTerminal() {
    line_.reset();
    std::fclose(out_);
    close(slave_);
    drain_.join();
    close(master_);
  }
  LiveLine& line() { return *line_; }

 private:
  int master_ = -1, slave_ = -1;
  FILE* out_ = nullptr;
  std::thread drain_;
  std::unique_ptr<LiveLine> line_;
};

uint8_t* sharedBuffer() {
  static Result<MappedBuffer> buffer = mapMemory(kBufferBytes);
  if (buffer.error) {
    std::fprintf(stderr, "%s\n", buffer.error.message.c_str());
    std::abort();
  }
  std::memset(buffer.value.data(), 0, kBufferBytes);  // touch every page once
  return buffer.value.data();
}

// Runs `plain` and `live` once each, in an order that alternates with
// `round`, and adds their times.
template <typename Plain, typename Live>
void timeBoth(clockid_t clock, int64_t round, Plain plain, Live live,
              double& plain_seconds, double& live_seconds) {
  for (int turn = 0; turn < 2; ++turn) {
    bool live_turn = (turn + round) % 2 == 1;
    double start = cpuSeconds(clock);
    if (live_turn)
      live();
    else
      plain();
    (live_turn ? live_seconds : plain_seconds) += cpuSeconds(clock) - start;
  }
}

void BM_PatternCost(benchmark::State& state) {
  uint8_t* data = sharedBuffer();
  size_t index = static_cast<size_t>(state.range(0));
  const MemoryPattern& pattern = memoryPatterns()[index];
  state.SetLabel(pattern.Name);
  DrainedTerminal terminal;
  terminal.line().beginStep();
  ProgressSink* sink = terminal.line().sink();
  double plain_seconds = 0, live_seconds = 0;
  int64_t round = 0;
  for (auto _ : state) {
    timeBoth(
        CLOCK_THREAD_CPUTIME_ID, round++,
        [&] {
          if (runMemoryPattern(index, data, kBufferBytes))
            state.SkipWithError("unexpected mismatch");
        },
        [&] {
          sink->beginPhase({.Kind = WorkKind::kMemoryPatterns,
                            .Label = pattern.Name,
                            .Part = static_cast<int>(index + 1),
                            .Parts = 6,
                            .Total = kBufferBytes});
          if (runMemoryPattern(index, data, kBufferBytes, {}, nullptr, sink))
            state.SkipWithError("unexpected mismatch");
        },
        plain_seconds, live_seconds);
  }
  terminal.line().endStep();
  state.counters["cost"] = live_seconds / plain_seconds;
}
BENCHMARK(BM_PatternCost)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4);

// Batches per second of the sustained workload on every logical
// processor, with and without the live line counting them.
void BM_CPUWorkloadCost(benchmark::State& state) {
  constexpr auto kSlice = std::chrono::milliseconds(500);
  const int workers = logicalProcessorCount();
  DrainedTerminal terminal;
  terminal.line().beginStep();
  ProgressSink* sink = terminal.line().sink();
  double plain_seconds = 0, live_seconds = 0;
  uint64_t plain_batches = 0, live_batches = 0;
  int64_t round = 0;
  for (auto _ : state) {
    // Equal slices of time: the cost shows as fewer batches, so each side's
    // time is taken per batch.
    timeBoth(
        CLOCK_PROCESS_CPUTIME_ID, round++,
        [&] {
          plain_batches +=
              runCPUWorkers({.Duration = kSlice, .Workers = workers}).Batches;
        },
        [&] {
          live_batches += runCPUWorkers({.Duration = kSlice,
                                         .Workers = workers,
                                         .Progress = sink})
                              .Batches;
        },
        plain_seconds, live_seconds);
  }
  terminal.line().endStep();
  state.counters["cost"] = (live_seconds / static_cast<double>(live_batches)) /
                           (plain_seconds / static_cast<double>(plain_batches));
}
BENCHMARK(BM_CPUWorkloadCost)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12)
    ->UseRealTime();

// Prints the usual table, then each cost on a line of its own.
class CostReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto cost = run.counters.find("cost");
      if (cost == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      if (!run.report_label.empty()) name += " " + run.report_label;
      costs_.emplace_back(name, cost->second.value);
    }
  }
  void printCosts() const {
    std::printf(
        "\nTime with the live line / time without it (target <= 1.01):\n");
    for (const auto& [name, cost] : costs_)
      std::printf("  %-58s %.3f\n", name.c_str(), cost);
  }

 private:
  std::vector<std::pair<std::string, double>> costs_;
};

}  // namespace
}  // namespace quav

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quav::CostReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printCosts();
  benchmark::Shutdown();
  return 0;
}
