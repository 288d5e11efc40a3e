// Memory checks: the inventory (kernel figures and firmware memory-device
// records), the six-pattern fill-and-verify test and the timed workload that
// holds a share of the available memory. The kernel figures themselves
// (memInfo) come from probe/memory_info.h, included here for callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "probe/memory_buffer.h"
#include "probe/memory_info.h"

namespace quav {

inline constexpr uint64_t kMiB = 1048576;

// ---- Inventory

// One installed memory module as the firmware lists it (dmidecode type 17);
// a missing field is "".
struct MemoryModule {
  std::string Locator{}, Bank{}, Size{}, Type{}, Speed{}, ConfiguredSpeed{},
      Manufacturer{}, PartNumber{}, Serial{};
};
// The installed modules of `dmidecode --type 17` output, in its order:
// records without a size or reading "No Module Installed" are left out.
std::vector<MemoryModule> parseMemoryModules(std::string_view text);

// One row per installed module from `dmidecode --type 17` output: Locator
// (or Bank Locator), Size, Type, Speed, Configured Memory Speed,
// Manufacturer, Part Number, Serial Number; a missing field is "". Records
// without a size or reading "No Module Installed" give no row.
std::vector<std::vector<std::string>> parseDMIType17(std::string_view text);

// The "Memory" section: five figures, and the "Physical memory devices"
// table when `rows` is not empty.
InventorySection memorySection(
    const MemoryFigures& figures,
    const std::vector<std::vector<std::string>>& rows);

// Reports the kernel's memory figures and the decoded modules (dmidecode,
// when installed); INCOMPLETE when "MemTotal" is missing or 0.
DiagnosticResult testMemoryInventory(Runner& runner);

// ---- Pattern test

// Returns the pattern test's size: a quarter of `mem_available`, capped at
// 512 MiB for "hardware", "deep", "burnin" and "full" and 256 MiB otherwise,
// rounded down to whole MiB. Below 64 MiB the test does not run.
uint64_t patternTargetBytes(std::string_view scan_type, uint64_t mem_available);

// A pattern's name and the byte it puts at each offset of the buffer.
struct MemoryPattern {
  const char* Name;
  uint8_t (*ByteAt)(uint64_t offset);
};
// The six patterns in the order they run.
const std::vector<MemoryPattern>& memoryPatterns();

struct PatternMismatch {
  std::string Pattern{};
  uint64_t Offset = 0;
  uint8_t Expected = 0;
  uint8_t Actual = 0;
};

// Called between a pattern's fill and its verification (tests corrupt bytes
// here).
using PatternFillHook =
    std::function<void(const std::string& pattern, uint8_t* data, size_t size)>;

// Writes and reads back pattern `index` (of memoryPatterns()) over `data`;
// returns the first byte that did not come back as written. Nothing for an
// index past the last pattern, or once `stop` is requested (looked at
// between blocks of 16 MiB). `progress` (may be null) gets the bytes done.
std::optional<PatternMismatch> runMemoryPattern(
    size_t index, uint8_t* data, size_t size,
    const PatternFillHook& after_fill = {}, const StopFlag* stop = nullptr,
    ProgressSink* progress = nullptr);

// Writes and reads back every pattern in turn over `data`; returns the first
// byte that did not come back as written, or nothing when all verified or
// `stop` was requested. `progress` (may be null) gets one phase per pattern.
std::optional<PatternMismatch> runMemoryPatterns(
    uint8_t* data, size_t size, const PatternFillHook& after_fill = {},
    const StopFlag* stop = nullptr, ProgressSink* progress = nullptr);

struct MemoryPatternOptions {
  std::function<Result<MappedBuffer>(size_t)> Obtain = mapMemory;
  PatternFillHook AfterFill{};
};

DiagnosticResult testMemoryPatterns(Runner& runner);
DiagnosticResult testMemoryPatterns(Runner& runner,
                                    const MemoryPatternOptions& options);

// ---- Sustained workload

inline constexpr uint64_t kPressureChunkBytes = 64 * kMiB;
inline constexpr uint64_t kPressureCapBytes = 3072 * kMiB;
// A chunk is obtained only while at least this much memory stays available
// after it, so a large request cannot drive the machine into the
// out-of-memory killer.
inline constexpr uint64_t kPressureSafetyMarginBytes = 256 * kMiB;

// Returns percent x mem_available / 100 (saturating), capped at 3 GiB and
// rounded down to whole 64 MiB chunks; 0 for a percentage below 1.
uint64_t pressureTargetBytes(int64_t percent, uint64_t mem_available);

// 60 s for "deep", 240 s for "burnin", 30 s otherwise.
std::chrono::seconds pressureDuration(std::string_view scan_type);

// The byte at `offset` of chunk `chunk`: (offset + 17 x chunk) mod 256.
uint8_t pressureByte(uint64_t chunk, uint64_t offset);
void fillPressureChunk(uint64_t chunk, uint8_t* data, size_t size);
// Returns the first offset whose byte differs from the chunk's content.
std::optional<uint64_t> firstPressureMismatch(uint64_t chunk,
                                              const uint8_t* data, size_t size);

struct MemoryPressureOptions {
  std::chrono::milliseconds Duration{};
  // The memory available now; asked before every chunk.
  std::function<uint64_t()> Available{};
  std::function<Result<MappedBuffer>(size_t)> Obtain = mapMemory;
  // Called once every chunk is filled (tests corrupt bytes here).
  std::function<void(std::vector<MappedBuffer>& chunks)> AfterFill{};
};

DiagnosticResult testMemoryPressure(Runner& runner);
DiagnosticResult testMemoryPressure(Runner& runner,
                                    const MemoryPressureOptions& options);

}  // namespace quav
