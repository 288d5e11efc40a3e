// smartctl's JSON as the SMART check judges it, with a zero and a non-zero
// exit status (the verdict depends on both).
#include <cstddef>
#include <cstdint>

#include "checks/storage.h"
#include "fuzz/fuzz_support.h"

namespace {
// The largest capture (-x of a SATA SSD) is about 60 KiB.
constexpr size_t kMaxInput = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string output(quav::fuzz::asText(data, size));
  std::vector<quav::BlockDevice> drives = {
      {.Name = "sda", .Path = "/dev/sda", .Size = 1 << 30, .Model = "Disk"},
      {.Name = "nvme0n1", .Path = "/dev/nvme0n1", .Size = 1 << 30}};
  std::vector<quav::CommandResult> runs = {
      {.Command = "smartctl -H -A -j /dev/sda", .Stdout = output},
      {.Command = "smartctl -H -A -j /dev/nvme0n1",
       .ExitCode = 4,
       .Stdout = output,
       .Stderr = output}};
  (void)quav::judgeSMART(drives, runs);
  return 0;
}
