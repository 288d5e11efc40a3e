// wpa_supplicant's SCAN_RESULTS answer as the Wi-Fi dialogue reads it: the
// lines, their names' escapes and flags, and the list shown.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "probe/text.h"
#include "probe/wpa_control.h"

namespace {
// wpa_supplicant answers in one datagram of at most 64 KiB.
constexpr size_t kMaxInput = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string text(quav::fuzz::asText(data, size));
  int hidden = 0;
  for (const quav::WifiChoice& choice :
       quav::networkChoices(quav::parseScanResults(text), &hidden)) {
    (void)quav::consoleSafe(choice.Ssid);
    (void)quav::signalPercent(choice.Signal);
    (void)quav::securityWord(choice.Security);
  }
  (void)quav::statusValue(text, "wpa_state");
  return 0;
}
