// The sustained memory workload: holds a session-chosen share of the
// available memory in 64 MiB chunks and re-reads it until the deadline.
// Tested by tests/checks/memory_pressure_test.cc.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>

#include "checks/memory.h"
#include "probe/duration.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

// The chunk content repeats every 256 bytes; a 4 KiB reference block
// lets filling and checking work a page at a time.
constexpr size_t kReferenceBytes = 4096;

DiagnosticResult pressureResult(CheckStatus status, std::string summary) {
  return {.Category = "Memory",
          .Domain = kBurnInStability,
          .Name = "Sustained memory workload",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// The block can stand in for any 4096-byte step of the chunk, because 4096 is a multiple of 256:
// pressureByte(chunk, start + k) equals block[k] whenever start is a multiple of 4096. For chunk 3
// the block begins at 51, reaches 255 at k = 204 and wraps to 0 at k = 205.
std::array<uint8_t, kReferenceBytes> referenceBlock(uint64_t chunk) {
  std::array<uint8_t, kReferenceBytes> block;
  for (size_t k = 0; k < block.size(); ++k) block[k] = pressureByte(chunk, k);
  return block;
}

DiagnosticResult allocationFailure(const std::string& why) {
  DiagnosticResult result = pressureResult(
      kIncomplete, "The sustained memory allocation could not be completed.");
  result.Reason = "Allocation error: " + why;
  return result;
}

struct Held {
  // The position in this vector is the chunk number that seeded the content, so the order must
  // stay as obtained; verifyPass derives the expected bytes from the index alone.
  std::vector<MappedBuffer> chunks;
  std::string error;  // empty when every chunk was obtained
};

// Obtains and fills the chunks one at a time, stopping before the memory
// left available would fall below the safety margin, or early when `stop`
// is requested.
Held obtainChunks(uint64_t count, const MemoryPressureOptions& options,
                  const StopFlag* stop, ProgressSink& progress) {
  progress.beginPhase(
      {.Kind = WorkKind::kMemoryHeld, .Total = count * kPressureChunkBytes});
  Held held;
  held.chunks.reserve(count);
  for (uint64_t c = 0; c < count; ++c) {
    // A stop returns the chunks held so far with an empty error, so the caller has to ask about
    // the stop before it reads `error` or trusts the chunk count.
    if (stopRequested(stop)) return held;
    // The figure is taken afresh for every chunk, since the chunks already filled and other
    // processes both change it while the loop runs.
    uint64_t available = options.Available
                             ? options.Available()
                             : memoryFigure(memInfo(), "MemAvailable");
    // Both the new chunk and the margin must fit; a figure exactly equal to their sum still lets
    // the chunk through.
    if (available < kPressureChunkBytes + kPressureSafetyMarginBytes) {
      held.error = strprintf(
          "chunk %llu of %llu would leave less than %s of memory available "
          "(%s available)",
          static_cast<unsigned long long>(c + 1),
          static_cast<unsigned long long>(count),
          humanBytes(kPressureSafetyMarginBytes).c_str(),
          humanBytes(available).c_str());
      return held;
    }
    Result<MappedBuffer> chunk = options.Obtain
                                     ? options.Obtain(kPressureChunkBytes)
                                     : mapMemory(kPressureChunkBytes);
    // Filling and verifying use kPressureChunkBytes, not the buffer's own size, so a shorter
    // buffer must be rejected here or both would run past its end.
    if (!chunk.error && chunk.value.size() < kPressureChunkBytes)
      chunk.error.message = "obtained chunk is smaller than requested";
    if (chunk.error) {
      held.error = chunk.error.message;
      return held;
    }
    // Writing every byte makes the system back the chunk with memory before the next round reads
    // the available figure, so the margin check then counts it.
    fillPressureChunk(c, chunk.value.data(), kPressureChunkBytes);
    held.chunks.push_back(std::move(chunk.value));
    progress.Done.store((c + 1) * kPressureChunkBytes,
                        std::memory_order_relaxed);
  }
  return held;
}

// One pass over every chunk; the first difference as (chunk, offset).
// Nothing, part-way, once `stop` is requested.
std::optional<std::pair<uint64_t, uint64_t>> verifyPass(
    const std::vector<MappedBuffer>& chunks, const StopFlag* stop,
    ProgressSink& progress) {
  for (uint64_t c = 0; c < chunks.size(); ++c) {
    if (stopRequested(stop)) return std::nullopt;
    std::optional<uint64_t> offset =
        firstPressureMismatch(c, chunks[c].data(), kPressureChunkBytes);
    if (offset) return std::make_pair(c, *offset);
    // This adds where the fill stores a total, so the count keeps running from one pass to the
    // next. Two passes over a 128 MiB target add 256 MiB, twice the phase's Total.
    progress.Done.fetch_add(kPressureChunkBytes, std::memory_order_relaxed);
  }
  return std::nullopt;
}

DiagnosticResult passResult(int64_t percent, uint64_t target,
                            std::chrono::milliseconds duration,
                            int64_t passes) {
  // Only the summary uses whole seconds; Raw keeps the fraction. A duration of 1500 ms reads as 2
  // seconds in the text and as 1.5 in duration_seconds. Both show the requested time, not the
  // measured one.
  std::chrono::seconds rounded =
      std::chrono::round<std::chrono::seconds>(duration);
  DiagnosticResult result = pressureResult(
      kPass, "Allocated and repeatedly verified " + humanBytes(target) +
                 " for " + formatDuration(rounded) + ".");
  result.Details = {
      strprintf("Target: %lld%% of available memory, capped at 3 GiB",
                static_cast<long long>(percent)),
      strprintf("Verification passes: %lld", static_cast<long long>(passes))};
  result.Raw = {
      {"bytes_tested", target},
      {"percent", percent},
      {"duration_seconds", std::chrono::duration<double>(duration).count()},
      {"passes", passes}};
  return result;
}

// Everything from the first chunk on; every chunk is released on the way
// out, whatever the outcome.
DiagnosticResult guardedPressure(int64_t percent, uint64_t target,
                                 const MemoryPressureOptions& options,
                                 const StopFlag* stop, ProgressSink* live) {
  // The scratch sink takes the counts when there is no live line, so the functions below can use a
  // reference without testing for null.
  ProgressSink scratch;
  ProgressSink& progress = live ? *live : scratch;
  // This reads the signal number through `stop`, so call it only after stopRequested(stop) has
  // returned true.
  auto interrupted = [&] {
    return interruptedResult(pressureResult(kIncomplete, ""),
                             stop->signalNumber());
  };
  try {
    Held held =
        obtainChunks(target / kPressureChunkBytes, options, stop, progress);
    // The stop comes first because a stopped fill looks like a successful one with fewer chunks;
    // going on would verify less than the target reported in the result.
    if (stopRequested(stop)) return interrupted();
    if (!held.error.empty()) return allocationFailure(held.error);
    if (options.AfterFill) options.AfterFill(held.chunks);
    // The clock starts only after the fill and the hook, so a slow allocation does not shorten the
    // time spent re-reading.
    const Clock::time_point deadline = Clock::now() + options.Duration;
    progress.beginPhase({.Kind = WorkKind::kMemoryVerified,
                         .Total = target,
                         .Deadline = deadline});
    int64_t passes = 0;
    // The body runs before the deadline is looked at, so even a zero Duration gives one full pass
    // and a pass result never reports zero passes. The deadline is tested only between passes, so
    // the last one may end after it.
    do {
      // The passes only read; the barrier keeps each pass a real read.
      asm volatile("" : : : "memory");
      auto mismatch = verifyPass(held.chunks, stop, progress);
      // A mismatch found is a whole finding, whenever a stop comes.
      if (!mismatch && stopRequested(stop)) return interrupted();
      if (mismatch) {
        DiagnosticResult result = pressureResult(
            kFail, "The sustained memory workload detected a data mismatch.");
        result.Reason =
            strprintf("Mismatch in chunk %llu at offset %llu.",
                      static_cast<unsigned long long>(mismatch->first),
                      static_cast<unsigned long long>(mismatch->second));
        result.Recommended =
            "Repeat with a bootable memory diagnostic and isolate modules if "
            "reproducible.";
        result.StopJudged = true;
        return result;
      }
      ++passes;
    } while (Clock::now() < deadline);
    return passResult(percent, target, options.Duration, passes);
  } catch (const std::exception& fault) {
    return allocationFailure(fault.what());
  } catch (...) {
    return allocationFailure("unknown fault");
  }
}

}  // namespace

// The result is a whole number of chunks, rounded down, and may be 0. With 1000 MiB available, 50
// percent gives 500 MiB, which holds seven 64 MiB chunks, so the target is 448 MiB. Percentages
// below 1 return early, which also keeps a negative value from becoming huge in the unsigned cast.
uint64_t pressureTargetBytes(int64_t percent, uint64_t mem_available) {
  if (percent < 1) return 0;
  uint64_t product = 0;
  // A large percentage must not wrap round to a small target.
  if (__builtin_mul_overflow(static_cast<uint64_t>(percent), mem_available,
                             &product))
    product = UINT64_MAX;
  // After an overflow the product is UINT64_MAX, and a hundredth of that is still far above the
  // cap, so the cap decides the target.
  uint64_t target = std::min(product / 100, kPressureCapBytes);
  return target / kPressureChunkBytes * kPressureChunkBytes;
}

std::chrono::seconds pressureDuration(std::string_view scan_type) {
  if (scan_type == "deep") return std::chrono::seconds(60);
  if (scan_type == "burnin") return std::chrono::seconds(240);
  // Every other scan type, including a name not known here, gets the shortest run.
  return std::chrono::seconds(30);
}

// The cast keeps the low 8 bits, so the bytes count upwards and wrap. Because 17 is odd, any 256
// consecutive chunks start at different values (chunk 0 at 0, chunk 1 at 17, chunk 16 at 272 - 256
// = 16), so data from a neighbouring chunk does not match. The fill and the check both rest on
// this formula and must change together.
uint8_t pressureByte(uint64_t chunk, uint64_t offset) {
  return static_cast<uint8_t>(offset + 17 * chunk);
}

void fillPressureChunk(uint64_t chunk, uint8_t* data, size_t size) {
  std::array<uint8_t, kReferenceBytes> block = referenceBlock(chunk);
  size_t n = 0;
  for (; n + block.size() <= size; n += block.size())
    std::memcpy(data + n, block.data(), block.size());
  // This covers a size that is not a multiple of 4096; for a 64 MiB chunk the loop above has
  // already written everything.
  for (; n < size; ++n) data[n] = pressureByte(chunk, n);
}

std::optional<uint64_t> firstPressureMismatch(uint64_t chunk,
                                              const uint8_t* data,
                                              size_t size) {
  std::array<uint8_t, kReferenceBytes> block = referenceBlock(chunk);
  for (size_t start = 0; start < size; start += block.size()) {
    // The last block may be short; comparing only what is left keeps the read inside the buffer.
    size_t length = std::min(block.size(), size - start);
    if (std::memcmp(data + start, block.data(), length) == 0) continue;
    for (size_t k = 0; k < length; ++k)
      if (data[start + k] != block[k]) return start + k;
  }
  return std::nullopt;
}

DiagnosticResult testMemoryPressure(Runner& runner) {
  // The other options stay unset, so the workload reads the system's own available figure and maps
  // real memory.
  return testMemoryPressure(
      runner, {.Duration = pressureDuration(runner.Config.ScanType)});
}

DiagnosticResult testMemoryPressure(Runner& runner,
                                    const MemoryPressureOptions& options) {
  Clock::time_point start = Clock::now();
  MemoryFigures figures = memInfo();
  int64_t percent = runner.Config.MemoryPressurePercent;
  if (percent < 1)
    return pressureResult(
        kNotApplicable,
        "This session did not request a sustained memory workload.");
  uint64_t target =
      pressureTargetBytes(percent, memoryFigure(figures, "MemAvailable"));
  DiagnosticResult result;
  // The target is already rounded to whole chunks, so this is true only when it is 0. For example,
  // 6 percent of 1000 MiB is 60 MiB, less than one chunk.
  if (target < kPressureChunkBytes) {
    result = pressureResult(kIncomplete,
                            "There was not enough available memory to run "
                            "the requested workload.");
  } else {
    result =
        guardedPressure(percent, target, options, runner.Stop, runner.Live);
  }
  // This covers the fill as well as the passes, so it normally exceeds the requested Duration.
  result.DurationSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace quav
