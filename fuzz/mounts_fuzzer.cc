// The mount table as the filesystem check reviews it, and the same text read
// as mountinfo. Seeded with /proc/mounts and mountinfo captures; the
// file-system statistics and error records are made up from the line so
// that every verdict can be reached.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "checks/storage.h"
#include "fuzz/fuzz_support.h"
#include "probe/text.h"

namespace {
constexpr size_t kMaxInput = 256 * 1024;  // a busy container host: ~100 KiB

quav::Result<quav::FSStats> madeUpStats(const std::string& mount_point, bool) {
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

// Some filesystems keep an error record, some with errors.
std::optional<quav::FilesystemErrors> madeUpErrors(const std::string& source,
                                                   const std::string&,
                                                   const std::string&) {
  size_t hash = std::hash<std::string>{}(source);
  if (hash % 3 == 0) return std::nullopt;
  return quav::FilesystemErrors{.SysfsDir = source,
                                .Count = hash % 2,
                                .FirstTime = hash,
                                .Counters = {{"read_errs", hash % 2}}};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<quav::InventorySection> inventory;
  const std::string text(quav::fuzz::asText(data, size));
  (void)quav::reviewFilesystems(text, madeUpStats, inventory, madeUpErrors);
  // The same text as mountinfo, asked about its own first line.
  std::vector<std::string> first =
      quav::fields(text.substr(0, text.find('\n')));
  if (first.size() >= 3)
    (void)quav::mountDeviceNumber(text, first[0], first[1], first[2]);
  return 0;
}
