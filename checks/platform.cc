// TPM status and RTC progression. Tested by tests/checks/platform_test.cc.
#include "checks/platform.h"

#include <charconv>
#include <cmath>
#include <string>
#include <thread>

#include "probe/command.h"
#include "probe/duration.h"
#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr char kTPMClassDir[] = "/sys/class/tpm/tpm0";
constexpr char kRTCCounter[] = "/sys/class/rtc/rtc0/since_epoch";
// The wait sets how well a stopped clock can be told from a running one; it has to stay above the
// tolerance below.
constexpr nanoseconds kRTCWait = std::chrono::seconds(2);
// The counter holds whole seconds, so a good clock can seem up to about a second off. Over a 2.0 s
// wait an advance of 1 or 3 differs by 1.0 and passes, while a stopped clock differs by 2.0 and is
// reported.
constexpr double kRTCToleranceSeconds = 1.5;

double secondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

DiagnosticResult tpmResult(CheckStatus status, std::string summary) {
  return {.Category = "Security",
          .Domain = kSecurityConfiguration,
          .Name = "TPM status",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

DiagnosticResult rtcResult(CheckStatus status, std::string summary) {
  return {.Category = "System Board",
          .Domain = kHardwareFunctional,
          .Name = "RTC progression consistency",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// The first TPM character device that exists, as its /dev path; "" when
// neither does (for example hidden from a container).
std::string tpmDevice() {
  // The order sets the preference: the resource-managed device is tried first. The returned path
  // is the plain /dev name, without the host prefix used for the test.
  for (const char* device : {"/dev/tpmrm0", "/dev/tpm0"})
    if (pathExists(hostPath(device))) return device;
  return {};
}

CommandResult tpmCapabilities(const StopFlag* stop) {
  // Without the tool an empty result is returned, and testTPM stores it like a real one.
  if (lookPath("tpm2_getcap").empty()) return {};
  return runCommand(std::chrono::seconds(30), "tpm2_getcap",
                    {"properties-fixed"}, stop);
}

// Seconds as a duration, saturated: a hostile counter must not overflow.
nanoseconds secondsSpan(__int128 seconds) {
  // The largest count of whole seconds that fits in 64-bit nanoseconds, 9223372036 or about 292
  // years. The bounds are checked before the cast, as the conversion to nanoseconds multiplies by
  // 1000000000.
  constexpr __int128 kMax = INT64_MAX / 1000000000;
  if (seconds > kMax) return nanoseconds::max();
  if (seconds < -kMax) return nanoseconds::min();
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

// Rounds to the nearest millisecond, halves away from zero.
nanoseconds roundToMillisecond(nanoseconds span) {
  int64_t ns = span.count();
  // Integer division cuts toward zero and the remainder keeps the sign, so each direction needs
  // its own test: 2000500000 ns gives 2000 rest 500000, hence 2001 ms, and -1500000 ns gives -1
  // rest -500000, hence -2 ms.
  int64_t whole = ns / 1000000, rest = ns % 1000000;
  if (rest >= 500000) ++whole;
  if (rest <= -500000) --whole;
  return std::chrono::milliseconds(whole);
}

// Also covers a counter that vanished after the first read: its text is then empty, which
// parseEpoch rejects as invalid syntax.
DiagnosticResult readSecondFailure(const Error& error) {
  DiagnosticResult result = rtcResult(
      kIncomplete, "The RTC counter could not be read a second time.");
  result.Reason = error.message;
  return result;
}
}  // namespace

DiagnosticResult testTPM(Runner& runner) {
  Clock::time_point start = Clock::now();
  // Without the class device there is nothing to ask, so this returns before any command is run.
  if (!pathExists(hostPath(kTPMClassDir))) {
    DiagnosticResult result =
        tpmResult(kNotAvailable, "No TPM was exposed at /sys/class/tpm/tpm0.");
    result.DurationSeconds = secondsBetween(start, Clock::now());
    return result;
  }
  std::string device_dir = hostPath(std::string(kTPMClassDir) + "/device/");
  std::string device = tpmDevice();
  ValueMap items = {
      {"Device", device},
      {"Manufacturer", readTrimmed(device_dir + "description")},
      {"Firmware version", readTrimmed(device_dir + "firmware_version")}};
  // The status rests on the character device alone; what tpm2_getcap prints or whether it fails
  // does not change it.
  DiagnosticResult result =
      device.empty()
          ? tpmResult(kWarning,
                      "Linux exposed a TPM class device but no accessible TPM "
                      "character device was found.")
          : tpmResult(kPass,
                      "Linux exposed a TPM device and the kernel TPM "
                      "interface is present.");
  result.Details = {
      "TPM device: " + firstString({device, "not found"}),
      "tpm2-tools capability output is preserved when available."};
  // The command runs while this record is built, so its time, up to the 30-second limit, is part
  // of DurationSeconds.
  result.Raw = {{"items", std::move(items)},
                {"tpm2_getcap", toValue(tpmCapabilities(runner.Stop))}};
  result.DurationSeconds = secondsBetween(start, Clock::now());
  return result;
}

RTCClock systemRTCClock() {
  return {.Now = [] { return Clock::now(); },
          .Wait = [](nanoseconds span) { std::this_thread::sleep_for(span); }};
}

Result<int64_t> parseEpoch(std::string_view text) {
  std::string_view digits = text;
  // One leading sign is accepted; from_chars itself takes only "-".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Once a plus is removed, from_chars would still accept a minus, so "+-5" would pass as -5
  // without this test. "++5" needs no such test, because from_chars refuses a plus.
  bool second_sign = digits.size() < text.size() && startsWith(digits, "-");
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, value);
  // Leftover text is caught by stop != end, as with "12x". Empty text or a lone "+" stops at the
  // end too, so the error code is needed for those. This test comes before the range test:
  // from_chars moves past all digits even when the number is too large, so an oversized number
  // with trailing letters counts as bad syntax.
  if (second_sign || stop != end || ec == std::errc::invalid_argument)
    return {.error = Error{"parsing " + quoted(text) + ": invalid syntax"}};
  if (ec == std::errc::result_out_of_range)
    return {.error = Error{"parsing " + quoted(text) + ": value out of range"}};
  return {.value = value};
}

DiagnosticResult judgeRTC(int64_t first_epoch, int64_t second_epoch,
                          nanoseconds monotonic) {
  // The difference of two 64-bit values may need 65 bits, so it is taken in 128 bits. A clock that
  // ran backwards gives a negative advance.
  __int128 advance = static_cast<__int128>(second_epoch) - first_epoch;
  double rtc_seconds = static_cast<double>(advance);
  double monotonic_seconds = std::chrono::duration<double>(monotonic).count();
  // The text may be capped by secondsSpan, but the verdict uses rtc_seconds, which is not.
  std::string rtc_text = formatDuration(secondsSpan(advance));
  std::string monotonic_text = formatDuration(roundToMillisecond(monotonic));
  DiagnosticResult result =
      std::fabs(rtc_seconds - monotonic_seconds) > kRTCToleranceSeconds
          ? rtcResult(kWarning,
                      "The RTC progression differed materially from the "
                      "monotonic timer during the observation.")
          : rtcResult(kPass,
                      "The hardware real-time clock advanced consistently "
                      "with the monotonic system timer.");
  if (result.Status == kWarning)
    result.Reason =
        strprintf("RTC advanced %s while monotonic time advanced %s.",
                  rtc_text.c_str(), monotonic_text.c_str());
  result.Details = {
      "RTC elapsed: " + rtc_text, "Monotonic elapsed: " + monotonic_text,
      "This verifies powered-on RTC progression; it does not test the CMOS "
      "battery."};
  result.Raw = {{"first_epoch", first_epoch},
                {"second_epoch", second_epoch},
                {"rtc_elapsed_seconds", rtc_seconds},
                {"monotonic_elapsed_seconds", monotonic_seconds}};
  return result;
}

DiagnosticResult observeRTC(const RTCClock& clock) {
  Clock::time_point start = clock.Now();
  std::string counter = hostPath(kRTCCounter);
  std::string first_text = readTrimmed(counter);
  // Each branch fills this one result, so the duration is added in a single place after them.
  DiagnosticResult result;
  if (first_text.empty()) {
    result = rtcResult(kNotAvailable,
                       "Linux did not expose an RTC epoch counter at rtc0.");
  } else if (Result<int64_t> first = parseEpoch(first_text); first.error) {
    result = rtcResult(kIncomplete, "The RTC counter could not be parsed.");
    result.Reason = first.error.message;
  } else {
    // The stamp is taken after the first read and its parsing, right before the wait, so that this
    // work does not count as time the RTC should have advanced.
    Clock::time_point stamp = clock.Now();
    clock.Wait(kRTCWait);
    // The counter is read before the clock, which keeps the two measured spans close together.
    Result<int64_t> second = parseEpoch(readTrimmed(counter));
    nanoseconds monotonic = clock.Now() - stamp;
    result = second.error ? readSecondFailure(second.error)
                          : judgeRTC(first.value, second.value, monotonic);
  }
  result.DurationSeconds = secondsBetween(start, clock.Now());
  return result;
}

DiagnosticResult testRTC(Runner&) { return observeRTC(systemRTCClock()); }

}  // namespace quav
