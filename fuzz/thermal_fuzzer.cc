// The hwmon and thermal-zone texts as the temperature check collects and
// judges them.
#include <cstddef>
#include <cstdint>

#include "checks/thermals.h"
#include "fuzz/fuzz_support.h"
#include "probe/host.h"

namespace {
constexpr size_t kMaxInput = 16 * 1024;  // each file holds one short line

// The files each input fills, in field order; a missing field leaves the
// file absent.
constexpr const char* kFiles[] = {
    "/sys/class/hwmon/hwmon0/name",
    "/sys/class/hwmon/hwmon0/temp1_input",
    "/sys/class/hwmon/hwmon0/temp1_label",
    "/sys/class/thermal/thermal_zone0/temp",
    "/sys/class/thermal/thermal_zone0/type",
};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quav::setHostRoot(quav::fuzz::scratchRoot());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> f =
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), kFileCount);
  quav::fuzz::placeScratchFiles("", kFiles, f);
  (void)quav::judgeTemperatures(quav::collectTemperatures());
  return 0;
}
