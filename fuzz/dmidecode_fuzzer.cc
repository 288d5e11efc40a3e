// dmidecode's memory-device records as the memory inventory reads them.
#include <cstddef>
#include <cstdint>

#include "checks/memory.h"
#include "fuzz/fuzz_support.h"

namespace {
// A full dmidecode of a large server is about 100 KiB.
constexpr size_t kMaxInput = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  auto rows = quav::parseDMIType17(quav::fuzz::asText(data, size));
  (void)quav::memorySection({{"MemTotal", 1 << 30}}, rows);
  return 0;
}
