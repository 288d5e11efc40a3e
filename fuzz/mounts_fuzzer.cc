// The mount table as the filesystem check reviews it. Seeded with
// /proc/mounts and mountinfo captures; the file-system statistics are made
// up from the mount point so that every verdict can be reached.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "checks/storage.h"
#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kMaxInput = 256 * 1024;  // a busy container host: ~100 KiB

quav::Result<quav::FSStats> madeUpStats(const std::string& mount_point,
                                        const std::string&) {
  size_t hash = std::hash<std::string>{}(mount_point);
  switch (hash % 5) {
    case 0:
      return {.error = quav::Error{"statfs: No such file or directory"}};
    case 1:
      return {.value = {}};  // a file system of size 0
    case 2:
      return {
          .value = {.TotalBytes = UINT64_MAX, .AvailableBytes = UINT64_MAX}};
    default:
      return {.value = {.TotalBytes = (hash >> 8) + 1,
                        .AvailableBytes = hash >> 12}};
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<quav::InventorySection> inventory;
  (void)quav::reviewFilesystems(std::string(quav::fuzz::asText(data, size)),
                                madeUpStats, inventory);
  return 0;
}
