// /etc/os-release read by readKeyValueFile, as the system inventory does,
// and the inventory built from it.
#include <cstddef>
#include <cstdint>

#include "checks/os_inventory.h"
#include "fuzz/fuzz_support.h"
#include "probe/readers.h"

namespace {
// The reader stops at a 64 KiB line; a few such lines are enough.
constexpr size_t kMaxInput = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  quav::fuzz::writeScratchFile("/etc/os-release",
                               quav::fuzz::asText(data, size));
  quav::SystemFacts facts{.Virtualization = "Not detected",
                          .Hostname = "fuzz-host"};
  facts.OSRelease = quav::readKeyValueFile(
      quav::fuzz::scratchRoot() + "/etc/os-release", '=');
  quav::InventorySection section;
  (void)quav::judgeSystemInventory(facts, section);
  return 0;
}
