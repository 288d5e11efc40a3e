// What the tools print about a filesystem on one of the machine's
// partitions (blkid, dumpe2fs, xfs_logprint, btrfs dump-super, ntfsinfo), as
// the filesystem check judges it from a boot medium, and the result it makes.
#include <cstddef>
#include <cstdint>

#include "checks/storage.h"
#include "fuzz/fuzz_support.h"

namespace {
// A superblock dump is a few KiB; a log print is cut at its time limit.
constexpr size_t kMaxInput = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string output(quav::fuzz::asText(data, size));
  const quav::CommandResult run = {
      .ExitCode = 1, .Stdout = output, .Stderr = output};
  std::vector<quav::VolumeFinding> found = {
      quav::judgeExtSuperblock("/dev/sda1", run),
      quav::judgeXfsLog("/dev/sda2", run),
      quav::judgeBtrfsSuperblock("/dev/sda3", run),
      quav::judgeNtfsVolume("/dev/sda4", run)};
  found[0].Label = quav::parseBlkidExport(output).Label;
  std::vector<quav::InventorySection> inventory;
  (void)quav::judgeInstalledFilesystems(found, inventory, "sdb");
  return 0;
}
