// "systemctl --failed" output as the services check judges it.
#include <cstddef>
#include <cstdint>

#include "checks/os_services.h"
#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kMaxInput = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string text(quav::fuzz::asText(data, size));
  (void)quav::judgeFailedUnits({.Stdout = text});
  (void)quav::judgeFailedUnits({.ExitCode = 1, .Stdout = text, .Stderr = text});
  return 0;
}
