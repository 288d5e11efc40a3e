// /proc/meminfo as the memory checks read it.
#include <cstddef>
#include <cstdint>

#include "checks/memory.h"
#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kMaxInput = 64 * 1024;  // the real file is under 2 KiB
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  quav::MemoryFigures figures =
      quav::parseMemInfo(quav::fuzz::asText(data, size));
  (void)quav::memorySection(figures, {});
  (void)quav::patternTargetBytes("hardware",
                                 quav::memoryFigure(figures, "MemAvailable"));
  (void)quav::pressureTargetBytes(100,
                                  quav::memoryFigure(figures, "MemAvailable"));
  return 0;
}
