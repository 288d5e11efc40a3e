// /proc/cpuinfo as the CPU inventory reads and reports it.
#include <cstddef>
#include <cstdint>

#include "checks/cpu.h"
#include "fuzz/fuzz_support.h"

namespace {
// A 96-thread server's file is about 150 KiB.
constexpr size_t kMaxInput = 512 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string text(quav::fuzz::asText(data, size));
  quav::CPUInventory inventory = quav::parseCPUInfo(text, 4);
  (void)quav::cpuSection(inventory);
  (void)quav::judgeCPUInventory(inventory, text);
  return 0;
}
