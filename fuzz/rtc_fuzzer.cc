// The RTC's since_epoch texts as the RTC check reads them: the first
// reading, then the second one after the (instant) two-second wait.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "checks/platform.h"
#include "fuzz/fuzz_support.h"
#include "probe/host.h"

namespace {
constexpr size_t kMaxInput = 4096;  // the real file holds one number
constexpr char kCounter[] = "/sys/class/rtc/rtc0/since_epoch";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quav::setHostRoot(quav::fuzz::scratchRoot());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> f =
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), 2);
  quav::fuzz::placeScratchFile(kCounter, &f[0]);
  const std::string* second = f.size() > 1 ? &f[1] : nullptr;
  auto now = std::chrono::steady_clock::time_point{};
  quav::RTCClock clock{.Now = [&now] { return now; },
                       .Wait =
                           [&](std::chrono::nanoseconds span) {
                             now += span;
                             quav::fuzz::placeScratchFile(kCounter, second);
                           }};
  (void)quav::observeRTC(clock);
  return 0;
}
