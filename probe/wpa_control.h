// wpa_supplicant's control interface: one unix datagram socket per
// wireless interface in /run/wpa_supplicant (under hostPath()), requests
// answered on the same socket, events on a second one that is attached.
// Also the readers of its answers: scan results and their security flags.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/errors.h"

namespace quav {

// The directory of the control sockets (the image's ctrl_interface).
inline constexpr char kWpaControlDir[] = "/run/wpa_supplicant";

// What a network asks of a station that joins it.
enum class WifiSecurity {
  kOpen,        // no key at all
  kWpa2,        // WPA2-Personal (or WPA1): a passphrase
  kWpa3,        // WPA3-Personal (SAE only): a passphrase
  kWpa2Wpa3,    // both offered (transition mode): a passphrase
  kEnterprise,  // 802.1X: a user name, not supported here
  kWep,         // WEP: obsolete, not supported here
  kOweOnly,     // Enhanced Open (OWE): not supported here
};

// The word for `security` in a list of networks: "open", "WPA2", "WPA3",
// "WPA2/WPA3", "WPA-Enterprise", "WEP", "OWE".
const char* securityWord(WifiSecurity security);

// Whether a station here can join a network with `security` (open,
// WPA2, WPA3 and the two together).
bool securitySupported(WifiSecurity security);

// Whether `security` needs a passphrase.
bool needsPassphrase(WifiSecurity security);

// The security of a scan result from its flags, such as
// "[WPA2-PSK-CCMP][ESS]" or "[WPA2-PSK+SAE-CCMP][WPS][ESS]" ("" and "[ESS]"
// are open).
WifiSecurity securityOfFlags(std::string_view flags);

// One line of SCAN_RESULTS.
struct ScannedNetwork {
  std::string Bssid{};
  int FrequencyMHz = 0;
  int Signal = 0;  // dBm when negative; some old drivers give a level > 0
  std::string Flags{};
  std::string Ssid{};   // the network's name as bytes (escapes decoded)
  bool Hidden = false;  // no name, or a name of zero bytes only
};

// Parses SCAN_RESULTS's answer: the header line, then one line per BSS
// with tab-separated BSSID, frequency, signal level, flags and SSID. Lines
// of another form are skipped; never fails.
std::vector<ScannedNetwork> parseScanResults(std::string_view text);

// Decodes an SSID as wpa_supplicant prints it (printf_encode: \\ \" \e \n
// \r \t and \xNN); a backslash without a known escape stays as it is.
std::string decodeSsidText(std::string_view text);

// A network to show: the name once, with the strongest of its BSSs.
struct WifiChoice {
  std::string Ssid{};
  int Signal = 0;
  WifiSecurity Security = WifiSecurity::kOpen;
};

// The networks of `scan` to choose from, best signal first: one entry per
// name (the strongest BSS's signal and security), hidden ones left out
// and counted in `hidden` when given.
std::vector<WifiChoice> networkChoices(const std::vector<ScannedNetwork>& scan,
                                       int* hidden = nullptr);

// The signal of `level` as a percentage (-100 dBm or less 0, -50 dBm or
// more 100); -1 when it is no dBm value (a positive level).
int signalPercent(int level);

// `bytes` in lower-case hexadecimal (an SSID's safe form on the socket).
std::string hexBytes(std::string_view bytes);

// Whether `passphrase` can be a WPA passphrase: 8 to 63 printable ASCII
// characters (space included).
bool validPassphrase(std::string_view passphrase);

// The values of "name=value" lines (STATUS): the value of `name`, or "".
std::string statusValue(std::string_view status, std::string_view name);

// The names of the interfaces that have a control socket, sorted; empty
// when there is none (or no directory).
std::vector<std::string> wpaControlInterfaces();

// One connection to the control socket of an interface. Not copyable.
class WpaControl {
 public:
  WpaControl() = default;
  ~WpaControl();
  WpaControl(const WpaControl&) = delete;
  WpaControl& operator=(const WpaControl&) = delete;

  // Connects to the socket of interface `name` (a name of letters, digits,
  // ".", "-" and "_"); an error when there is none or it cannot be reached.
  Error open(const std::string& name);
  // Sends `command` and returns the answer (events that come in between
  // are left out); an error on a time-out or a failed send.
  Result<std::string> request(
      const std::string& command,
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next event ("CTRL-EVENT-CONNECTED - ...", the "<N>" priority left
  // off) within `limit`; nothing on a time-out. For a connection that was
  // attached (request("ATTACH")).
  std::optional<std::string> nextEvent(std::chrono::milliseconds limit);

 private:
  // The next datagram within `limit`; an error on a time-out.
  Result<std::string> receive(std::chrono::milliseconds limit);

  int fd_ = -1;
};

// How a join ended.
enum class JoinOutcome {
  kJoined,    // CTRL-EVENT-CONNECTED
  kWrongKey,  // the network turned the passphrase down
  kNoAnswer,  // not found, no association, or no word in time
  kFailed,    // wpa_supplicant refused a request (the error says which)
};

struct JoinResult {
  JoinOutcome Outcome = JoinOutcome::kFailed;
  Error Problem{};  // for kFailed
};

// Asks for a scan on `control` and waits (events on `monitor`, which is
// attached here) for its results, at most `limit`; then the results. An
// error when wpa_supplicant does not answer; a scan that fails or takes
// too long still gives the results it had.
Result<std::vector<ScannedNetwork>> scanWifi(WpaControl& control,
                                             WpaControl& monitor,
                                             std::chrono::milliseconds limit);

// Joins network `ssid` (bytes) with `security` and `passphrase` (checked
// by validPassphrase() when it needs one; never written anywhere but to
// the socket, never part of an error): a new network block, selected;
// then waits for the outcome, at most `limit`. A network that failed is
// removed again.
JoinResult joinWifi(WpaControl& control, WpaControl& monitor,
                    const std::string& ssid, WifiSecurity security,
                    const std::string& passphrase,
                    std::chrono::milliseconds limit);

}  // namespace quav
