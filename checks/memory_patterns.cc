// The six-pattern memory fill-and-verify test. Tested by
// tests/checks/memory_patterns_test.cc; speed measured by
// bench/memory_bench.cc.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>

#include "checks/memory.h"
#include "checks/memory_kernels.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kPatternFloorBytes = 64 * kMiB;
constexpr uint64_t kLargeCapBytes = 512 * kMiB;
constexpr uint64_t kSmallCapBytes = 256 * kMiB;
// Verification compares a block at a time and only looks for the exact byte
// once a block differs; blocks keep the comparison loop branch-light.
constexpr size_t kVerifyBlock = 4096;
// Fill and verify go a block at a time so that a stop request is seen
// within a few tens of milliseconds even for the slowest pattern, and the
// live line's count moves once per block.
constexpr size_t kBlockBytes = 16 * kMiB;

DiagnosticResult patternResult(CheckStatus status, std::string summary) {
  return {.Category = "Memory",
          .Domain = kHardwareFunctional,
          .Name = "Comprehensive memory pattern test",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// Tells the compiler that the buffer may have changed behind its back, so
// the verification really reads memory instead of reusing the stored values.
inline void memoryBarrier(const uint8_t* data) {
  asm volatile("" : : "r"(data) : "memory");
}

struct BitLow {
  static uint8_t at(uint64_t) { return 0x00; }
};
struct BitHigh {
  static uint8_t at(uint64_t) { return 0xFF; }
};
struct Checkerboard {
  static uint8_t at(uint64_t n) { return n % 2 == 0 ? 0xAA : 0x55; }
};
struct InverseCheckerboard {
  static uint8_t at(uint64_t n) { return n % 2 == 0 ? 0x55 : 0xAA; }
};
// The computed patterns are generated a block at a time by vector kernels
// (checks/memory_kernels.h), afresh for the fill and again for the verify.
struct AddressDerived {
  static uint8_t at(uint64_t n) { return addressDerivedByte(n); }
  static void fillBlock(uint8_t* data, uint64_t start, size_t size) {
    fillAddressDerived(widestPatternKernel(), data, start, size);
  }
  static bool blockDiffers(const uint8_t* data, uint64_t start, size_t size) {
    return addressDerivedDiffers(widestPatternKernel(), data, start, size);
  }
};
struct SeededRandom {
  static uint8_t at(uint64_t n) { return seededRandomByte(n); }
  static void fillBlock(uint8_t* data, uint64_t start, size_t size) {
    fillSeededRandom(widestPatternKernel(), data, start, size);
  }
  static bool blockDiffers(const uint8_t* data, uint64_t start, size_t size) {
    return seededRandomDiffers(widestPatternKernel(), data, start, size);
  }
};

// Constant patterns are copied from and compared with a reference block
// (memcpy and memcmp run at memory speed); computed bytes go through their
// block kernels.
template <typename Pattern>
constexpr bool computed() {
  return requires { Pattern::fillBlock; };
}

// The constant patterns repeat every two bytes, so the block holds the bytes
// of any offset that is a multiple of 8.
template <typename Pattern>
const uint8_t* referenceBlock() {
  static const auto block = [] {
    std::array<uint8_t, kVerifyBlock> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = Pattern::at(i);
    return bytes;
  }();
  return block.data();
}

// Offsets `begin` up to `size` of the buffer; `begin` is a multiple of 8.
template <typename Pattern>
void fill(uint8_t* data, size_t begin, size_t size) {
  if constexpr (computed<Pattern>()) {
    if (begin < size) Pattern::fillBlock(data + begin, begin, size - begin);
  } else {
    const uint8_t* block = referenceBlock<Pattern>();
    for (size_t n = begin; n < size; n += kVerifyBlock)
      std::memcpy(data + n, block, std::min(kVerifyBlock, size - n));
  }
}

// Offsets `begin` up to `size` of the buffer; `begin` is a multiple of 8.
template <typename Pattern>
std::optional<uint64_t> firstDifference(const uint8_t* data, size_t begin,
                                        size_t size) {
  for (size_t start = begin; start < size; start += kVerifyBlock) {
    size_t end = std::min(size, start + kVerifyBlock);
    bool differs;
    if constexpr (computed<Pattern>())
      differs = Pattern::blockDiffers(data + start, start, end - start);
    else
      differs =
          std::memcmp(data + start, referenceBlock<Pattern>(), end - start) != 0;
    if (!differs) continue;
    for (size_t n = start; n < end; ++n)
      if (data[n] != Pattern::at(n)) return n;
  }
  return std::nullopt;
}

// Fills, lets the hook see the buffer, then verifies one pattern, a block
// at a time; gives up without a finding once `stop` is requested.
// progress.Done counts the fill and the verification as half the buffer
// each.
template <typename Pattern>
std::optional<PatternMismatch> runOne(const char* name, uint8_t* data,
                                      size_t size,
                                      const PatternFillHook& after_fill,
                                      const StopFlag* stop,
                                      ProgressSink* progress) {
  for (size_t at = 0; at < size; at += kBlockBytes) {
    if (stopRequested(stop)) return std::nullopt;
    size_t end = std::min(size, at + kBlockBytes);
    fill<Pattern>(data, at, end);
    if (progress) progress->Done.store(end / 2, std::memory_order_relaxed);
  }
  memoryBarrier(data);
  if (after_fill) after_fill(name, data, size);
  memoryBarrier(data);
  std::optional<uint64_t> offset;
  for (size_t at = 0; at < size && !offset; at += kBlockBytes) {
    if (stopRequested(stop)) return std::nullopt;
    size_t end = std::min(size, at + kBlockBytes);
    offset = firstDifference<Pattern>(data, at, end);
    if (progress)
      progress->Done.store(size - size / 2 + end / 2,
                           std::memory_order_relaxed);
  }
  if (!offset) return std::nullopt;
  return PatternMismatch{.Pattern = name,
                         .Offset = *offset,
                         .Expected = Pattern::at(*offset),
                         .Actual = data[*offset]};
}

DiagnosticResult mismatchResult(const PatternMismatch& mismatch,
                                uint64_t target) {
  DiagnosticResult result =
      patternResult(kFail, "A memory pattern mismatch was detected.");
  result.Reason = strprintf(
      "Pattern %s mismatched at offset %llu: expected 0x%02X, read 0x%02X.",
      mismatch.Pattern.c_str(),
      static_cast<unsigned long long>(mismatch.Offset), mismatch.Expected,
      mismatch.Actual);
  result.Recommended =
      "Repeat with a bootable full-memory diagnostic and isolate modules if "
      "the mismatch is reproducible.";
  result.Raw = {{"bytes_tested", target},
                {"failed_pattern", mismatch.Pattern},
                {"offset", static_cast<int64_t>(mismatch.Offset)},
                {"expected", mismatch.Expected},
                {"actual", mismatch.Actual}};
  return result;
}

DiagnosticResult passResult(uint64_t target) {
  DiagnosticResult result = patternResult(
      kPass, strprintf("Verified %s with %d deterministic memory patterns "
                       "without a mismatch.",
                       humanBytes(target).c_str(), 6));
  result.Details = {
      "Patterns: Bit low, Bit high, checkerboard, inverse checkerboard, "
      "address-derived, seeded pseudo-random",
      "This application-level test cannot test memory occupied by Linux and "
      "does not replace a bootable full-memory diagnostic."};
  result.Raw = {{"bytes_tested", target}, {"patterns", 6}};
  return result;
}

DiagnosticResult allocationFailure(const std::string& why) {
  DiagnosticResult result = patternResult(
      kIncomplete,
      "Memory allocation failed before the pattern test completed.");
  result.Reason = "Allocation error: " + why;
  return result;
}

// Everything from obtaining the buffer on; a fault becomes the allocation
// result rather than leaving the check.
DiagnosticResult guardedPatterns(uint64_t target,
                                 const MemoryPatternOptions& options,
                                 const StopFlag* stop,
                                 ProgressSink* progress) {
  try {
    Result<MappedBuffer> buffer =
        options.Obtain ? options.Obtain(target) : mapMemory(target);
    if (buffer.error) return allocationFailure(buffer.error.message);
    if (buffer.value.size() < target)
      return allocationFailure("obtained block is smaller than requested");
    std::optional<PatternMismatch> mismatch = runMemoryPatterns(
        buffer.value.data(), target, options.AfterFill, stop, progress);
    // A mismatch found is a whole finding, whenever a stop comes.
    if (mismatch) {
      DiagnosticResult result = mismatchResult(*mismatch, target);
      result.StopJudged = true;
      return result;
    }
    if (stopRequested(stop))
      return interruptedResult(patternResult(kIncomplete, ""),
                               stop->signalNumber());
    return passResult(target);
  } catch (const std::exception& fault) {
    return allocationFailure(fault.what());
  } catch (...) {
    return allocationFailure("unknown fault");
  }
}

}  // namespace

uint64_t patternTargetBytes(std::string_view scan_type,
                            uint64_t mem_available) {
  bool large = scan_type == "hardware" || scan_type == "deep" ||
               scan_type == "burnin" || scan_type == "full";
  uint64_t target =
      std::min(mem_available / 4, large ? kLargeCapBytes : kSmallCapBytes);
  return target / kMiB * kMiB;
}

const std::vector<MemoryPattern>& memoryPatterns() {
  static const std::vector<MemoryPattern> patterns = {
      {"Bit low", BitLow::at},
      {"Bit high", BitHigh::at},
      {"Checkerboard", Checkerboard::at},
      {"Inverse checkerboard", InverseCheckerboard::at},
      {"Address-derived", AddressDerived::at},
      {"Seeded pseudo-random", SeededRandom::at}};
  return patterns;
}

std::optional<PatternMismatch> runMemoryPattern(
    size_t index, uint8_t* data, size_t size, const PatternFillHook& after_fill,
    const StopFlag* stop, ProgressSink* progress) {
  const char* name =
      index < memoryPatterns().size() ? memoryPatterns()[index].Name : "";
  switch (index) {
    case 0:
      return runOne<BitLow>(name, data, size, after_fill, stop, progress);
    case 1:
      return runOne<BitHigh>(name, data, size, after_fill, stop, progress);
    case 2:
      return runOne<Checkerboard>(name, data, size, after_fill, stop,
                                  progress);
    case 3:
      return runOne<InverseCheckerboard>(name, data, size, after_fill, stop,
                                         progress);
    case 4:
      return runOne<AddressDerived>(name, data, size, after_fill, stop,
                                    progress);
    case 5:
      return runOne<SeededRandom>(name, data, size, after_fill, stop,
                                  progress);
  }
  return std::nullopt;
}

std::optional<PatternMismatch> runMemoryPatterns(
    uint8_t* data, size_t size, const PatternFillHook& after_fill,
    const StopFlag* stop, ProgressSink* progress) {
  const std::vector<MemoryPattern>& patterns = memoryPatterns();
  for (size_t index = 0; index < patterns.size(); ++index) {
    if (progress)
      progress->beginPhase({.Kind = WorkKind::kMemoryPatterns,
                            .Label = patterns[index].Name,
                            .Part = static_cast<int>(index + 1),
                            .Parts = static_cast<int>(patterns.size()),
                            .Total = size});
    std::optional<PatternMismatch> mismatch =
        runMemoryPattern(index, data, size, after_fill, stop, progress);
    if (mismatch) return mismatch;
  }
  return std::nullopt;
}

DiagnosticResult testMemoryPatterns(Runner& runner) {
  return testMemoryPatterns(runner, MemoryPatternOptions{});
}

DiagnosticResult testMemoryPatterns(Runner& runner,
                                    const MemoryPatternOptions& options) {
  Clock::time_point start = Clock::now();
  uint64_t target = patternTargetBytes(runner.Config.ScanType,
                                       memoryFigure(memInfo(), "MemAvailable"));
  DiagnosticResult result;
  if (target < kPatternFloorBytes) {
    result = patternResult(kIncomplete,
                           "There was not enough safely available memory to "
                           "run the pattern test.");
    result.Reason = "Safe target was " + humanBytes(target) + ".";
  } else {
    result = guardedPatterns(target, options, runner.Stop, runner.Live);
  }
  result.DurationSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace quav
