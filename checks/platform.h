// Platform checks: the Trusted Platform Module as Linux exposes it, and the
// hardware real-time clock's progress against the monotonic timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "model/model.h"
#include "probe/errors.h"

namespace quav {

// Reports the TPM class device /sys/class/tpm/tpm0, its character device
// (/dev/tpmrm0 preferred over /dev/tpm0) and, when tpm2_getcap is on PATH,
// its fixed properties: PASS with a character device, WARNING without one,
// NOT AVAILABLE without the class device.
DiagnosticResult testTPM(Runner& runner);

// The clock and the wait that the RTC observation uses; tests replace both
// so that the two-second observation runs instantly.
struct RTCClock {
  std::function<std::chrono::steady_clock::time_point()> Now;
  std::function<void(std::chrono::nanoseconds)> Wait;
};

// The monotonic clock and a real sleep, cut short (looked at every 100 ms)
// once `stop` is requested.
RTCClock systemRTCClock(const StopFlag* stop = nullptr);

// Returns the seconds counter text `text` as a signed 64-bit number; an
// error such as `parsing "12x": invalid syntax` otherwise.
Result<int64_t> parseEpoch(std::string_view text);

// Judges an RTC that went from `first_epoch` to `second_epoch` seconds
// while `monotonic` passed: WARNING when the two spans differ by more than
// 1.5 seconds, PASS otherwise.
DiagnosticResult judgeRTC(int64_t first_epoch, int64_t second_epoch,
                          std::chrono::nanoseconds monotonic);

// Reads /sys/class/rtc/rtc0/since_epoch, waits two seconds by `clock`,
// reads it again and judges the advance; the interrupted result when `stop`
// was requested by the end of the wait. `progress` (may be null) gets the
// wait's end as its deadline.
DiagnosticResult observeRTC(const RTCClock& clock,
                            const StopFlag* stop = nullptr,
                            ProgressSink* progress = nullptr);

// observeRTC with the system clock: blocks for about two seconds.
DiagnosticResult testRTC(Runner& runner);

}  // namespace quav
