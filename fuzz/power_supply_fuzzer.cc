// A power supply's sysfs texts as the power check reads, lists and judges
// them.
#include <cstddef>
#include <cstdint>

#include "checks/power.h"
#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kMaxInput = 16 * 1024;  // each file holds one short line
constexpr char kRoot[] = "/sys/class/power_supply";

// The files of BAT0 each input fills, in field order; a missing field
// leaves the file absent.
constexpr const char* kFiles[] = {
    "type",
    "status",
    "capacity",
    "health",
    "online",
    "energy_full",
    "charge_full",
    "energy_full_design",
    "charge_full_design",
};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> f =
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), kFileCount);
  quav::fuzz::placeScratchFiles(std::string(kRoot) + "/BAT0/", kFiles, f);
  std::vector<quav::PowerSupply> supplies =
      quav::readPowerSupplies(quav::fuzz::scratchRoot() + kRoot);
  (void)quav::powerSection(supplies);
  (void)quav::judgePower(supplies);
  return 0;
}
