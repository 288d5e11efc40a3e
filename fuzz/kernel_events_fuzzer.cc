// The kernel log as the hardware-event review reads it: a first review that
// stores its baseline, then a later one against it.
#include <cstddef>
#include <cstdint>

#include "checks/os_kernel.h"
#include "fuzz/fuzz_support.h"

namespace {
// The review is linear in the log; a few MiB would only time the search.
constexpr size_t kMaxInput = 1024 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // First field: the log at the first review; second: at the later one.
  std::vector<std::string> logs =
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), 2);
  quav::ValueMap metadata;
  quav::CommandResult first{.Command =
                                "journalctl -k -b --no-pager -o "
                                "short-iso",
                            .Stdout = logs[0]};
  (void)quav::judgeKernelEvents(first, metadata);
  quav::CommandResult later = first;
  later.Stdout = logs.back();
  (void)quav::judgeKernelEvents(later, metadata);
  return 0;
}
