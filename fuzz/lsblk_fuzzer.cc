// lsblk's JSON and a drive's sysfs texts as the storage inventory reads
// them. lsblk's output is kept, not parsed, so the property is that the
// result still writes as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "checks/storage.h"
#include "fuzz/fuzz_support.h"
#include "probe/host.h"
#include "probe/json_writer.h"

namespace {
constexpr size_t kMaxInput = 256 * 1024;

// After lsblk's output, the files of sda each input fills, in field order;
// a missing field leaves the file absent.
constexpr const char* kFiles[] = {
    "/sys/block/sda/size",
    "/sys/block/sda/device/model",
    "/sys/block/sda/device/serial",
    "/sys/block/sda/device/vendor",
    "/sys/block/sda/queue/rotational",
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
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), kFileCount + 1);
  quav::fuzz::placeScratchFiles("", kFiles, f, 1);
  std::vector<quav::BlockDevice> devices = quav::physicalBlockDevices();
  (void)quav::storageSection(devices);
  quav::DiagnosticResult result = quav::judgeStorageInventory(
      devices, {.Command = "lsblk --json", .Stdout = f[0]});
  std::string json = quav::writeJson(quav::toValue(result));
  if (!nlohmann::json::accept(json)) std::abort();
  return 0;
}
