// Package-manager output as the update check counts and judges it, for
// each of the four managers.
#include <cstddef>
#include <cstdint>

#include "checks/os_updates.h"
#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kMaxInput = 512 * 1024;  // a long SLES update table: 60 KiB
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string output(quav::fuzz::asText(data, size));
  for (const char* manager : {"apt", "dnf", "zypper", "pacman"}) {
    (void)quav::judgePackageUpdates(manager, {.Stdout = output});
    (void)quav::judgePackageUpdates(
        manager, {.ExitCode = 100, .Stdout = output, .Stderr = output});
  }
  return 0;
}
