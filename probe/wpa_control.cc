// Tested by tests/probe/wpa_control_test.cc (the readers) and
// tests/e2e/wifi_e2e.cc (the socket, against a peer that answers like
// wpa_supplicant).
#include "probe/wpa_control.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "probe/host.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

bool parseInt(std::string_view text, int& value) {
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && stop == end;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "aa:bb:cc:dd:ee:ff".
bool bssidForm(std::string_view text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2 ? text[i] != ':' : !isHex(text[i])) return false;
  }
  return true;
}

bool interfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

int millisecondsLeft(Clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

const char* securityWord(WifiSecurity security) {
  switch (security) {
    case WifiSecurity::kOpen:
      return "open";
    case WifiSecurity::kWpa2:
      return "WPA2";
    case WifiSecurity::kWpa3:
      return "WPA3";
    case WifiSecurity::kWpa2Wpa3:
      return "WPA2/WPA3";
    case WifiSecurity::kEnterprise:
      return "WPA-Enterprise";
    case WifiSecurity::kWep:
      return "WEP";
    case WifiSecurity::kOweOnly:
      return "OWE";
  }
  return "?";
}

bool securitySupported(WifiSecurity security) {
  return security == WifiSecurity::kOpen || needsPassphrase(security);
}

bool needsPassphrase(WifiSecurity security) {
  return security == WifiSecurity::kWpa2 || security == WifiSecurity::kWpa3 ||
         security == WifiSecurity::kWpa2Wpa3;
}

WifiSecurity securityOfFlags(std::string_view flags) {
  bool psk = false, sae = false, eap = false, owe = false, wep = false;
  size_t at = 0;
  while ((at = flags.find('[', at)) != std::string_view::npos) {
    size_t close = flags.find(']', at);
    if (close == std::string_view::npos) break;
    std::string_view token = flags.substr(at + 1, close - at - 1);
    at = close + 1;
    if (token == "WEP") wep = true;
    // "WPA-PSK-TKIP", "WPA2-PSK+SAE-CCMP", "RSN-SAE-CCMP", "WPA2-EAP-CCMP":
    // the protocol, the key managements joined by "+", the ciphers.
    if (!startsWith(token, "WPA-") && !startsWith(token, "WPA2-") &&
        !startsWith(token, "RSN-"))
      continue;
    std::string_view rest = token.substr(token.find('-') + 1);
    if (rest.find("SAE") != std::string_view::npos) sae = true;
    if (rest.find("PSK") != std::string_view::npos) psk = true;
    if (rest.find("EAP") != std::string_view::npos ||
        rest.find("802.1X") != std::string_view::npos)
      eap = true;
    if (rest.find("OWE") != std::string_view::npos) owe = true;
  }
  if (psk && sae) return WifiSecurity::kWpa2Wpa3;
  if (sae) return WifiSecurity::kWpa3;
  if (psk) return WifiSecurity::kWpa2;
  if (eap) return WifiSecurity::kEnterprise;
  if (owe) return WifiSecurity::kOweOnly;
  if (wep) return WifiSecurity::kWep;
  return WifiSecurity::kOpen;
}

std::string decodeSsidText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char next = text[i + 1];
    switch (next) {
      case '\\':
        out += '\\';
        ++i;
        continue;
      case '"':
        out += '"';
        ++i;
        continue;
      case 'e':
        out += '\033';
        ++i;
        continue;
      case 'n':
        out += '\n';
        ++i;
        continue;
      case 'r':
        out += '\r';
        ++i;
        continue;
      case 't':
        out += '\t';
        ++i;
        continue;
      case 'x':
        if (i + 3 < text.size() && isHex(text[i + 2]) && isHex(text[i + 3])) {
          out += static_cast<char>(hexValue(text[i + 2]) * 16 +
                                   hexValue(text[i + 3]));
          i += 3;
          continue;
        }
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

std::vector<ScannedNetwork> parseScanResults(std::string_view text) {
  std::vector<ScannedNetwork> networks;
  for (const std::string& raw : split(text, '\n')) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // BSSID, frequency, signal, flags; the SSID is the rest of the line.
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (parts.size() < 4) {
      size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      parts.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (parts.size() < 4) continue;
    ScannedNetwork network;
    if (!bssidForm(parts[0]) || !parseInt(parts[1], network.FrequencyMHz) ||
        !parseInt(parts[2], network.Signal))
      continue;
    network.Bssid = toLower(parts[0]);
    network.Flags = std::string(parts[3]);
    network.Ssid = decodeSsidText(line.substr(start));
    network.Hidden = std::all_of(network.Ssid.begin(), network.Ssid.end(),
                                 [](char c) { return c == '\0'; });
    networks.push_back(std::move(network));
  }
  return networks;
}

std::vector<WifiChoice> networkChoices(const std::vector<ScannedNetwork>& scan,
                                       int* hidden) {
  std::map<std::string, WifiChoice> by_name;
  int hidden_count = 0;
  for (const ScannedNetwork& network : scan) {
    if (network.Hidden) {
      ++hidden_count;
      continue;
    }
    auto [it, added] = by_name.try_emplace(network.Ssid);
    if (added || network.Signal > it->second.Signal)
      it->second = {network.Ssid, network.Signal,
                    securityOfFlags(network.Flags)};
  }
  std::vector<WifiChoice> choices;
  for (auto& [name, choice] : by_name) choices.push_back(choice);
  std::stable_sort(choices.begin(), choices.end(),
                   [](const WifiChoice& a, const WifiChoice& b) {
                     return a.Signal > b.Signal;
                   });
  if (hidden) *hidden = hidden_count;
  return choices;
}

int signalPercent(int level) {
  if (level > 0) return -1;
  // (A level far below -100 must not overflow the doubling.)
  return 2 * (std::clamp(level, -100, -50) + 100);
}

std::string hexBytes(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool validPassphrase(std::string_view passphrase) {
  return passphrase.size() >= 8 && passphrase.size() <= 63 &&
         std::all_of(passphrase.begin(), passphrase.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string statusValue(std::string_view status, std::string_view name) {
  for (const std::string& line : split(status, '\n')) {
    std::string_view text = line;
    if (text.size() > name.size() && startsWith(text, name) &&
        text[name.size()] == '=')
      return trimmed(text.substr(name.size() + 1));
  }
  return "";
}

std::vector<std::string> wpaControlInterfaces() {
  std::vector<std::string> names;
  const std::string dir = hostPath(kWpaControlDir);
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    // wpa_supplicant's P2P device has a socket of its own: no station.
    if (!interfaceName(name) || startsWith(name, "p2p-")) continue;
    struct stat info {};
    if (stat((dir + "/" + name).c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
      names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

WpaControl::~WpaControl() {
  if (fd_ >= 0) close(fd_);
}

Error WpaControl::open(const std::string& name) {
  if (!interfaceName(name))
    return Error{"not an interface name: " + quoted(name)};
  const std::string path = hostPath(std::string(kWpaControlDir) + "/" + name);
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  if (path.size() >= sizeof peer.sun_path)
    return Error{"control socket path too long: " + path};
  std::memcpy(peer.sun_path, path.c_str(), path.size() + 1);
  if (fd_ >= 0) close(fd_);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Error{"socket: " + std::string(strerror(errno)), errno};
  // An address of our own for the answers: the kernel picks an abstract
  // name, so nothing is left in any directory.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(sa_family_t)) !=
          0 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    int error = errno;
    close(fd_);
    fd_ = -1;
    return Error{
        "cannot reach wpa_supplicant on " + name + ": " + strerror(error),
        error};
  }
  return {};
}

Result<std::string> WpaControl::receive(std::chrono::milliseconds limit) {
  if (fd_ < 0) return {.error = Error{"not connected"}};
  const Clock::time_point end = Clock::now() + limit;
  std::string buffer(65536, '\0');
  while (true) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int ready = poll(&p, 1, millisecondsLeft(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {.error = Error{"no answer from wpa_supplicant"}};
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return {.error = Error{"recv: " + std::string(strerror(errno)), errno}};
    buffer.resize(static_cast<size_t>(n));
    return {.value = std::move(buffer)};
  }
}

Result<std::string> WpaControl::request(const std::string& command,
                                        std::chrono::milliseconds limit) {
  if (fd_ < 0) return {.error = Error{"not connected"}};
  if (send(fd_, command.data(), command.size(), MSG_NOSIGNAL) < 0)
    return {.error = Error{"send: " + std::string(strerror(errno)), errno}};
  const Clock::time_point end = Clock::now() + limit;
  while (true) {
    Result<std::string> message =
        receive(std::chrono::milliseconds(millisecondsLeft(end)));
    // An event ("<3>CTRL-EVENT-...") on an attached connection is no
    // answer.
    if (message.error || !startsWith(message.value, "<")) return message;
  }
}

std::optional<std::string> WpaControl::nextEvent(
    std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (true) {
    Result<std::string> message =
        receive(std::chrono::milliseconds(millisecondsLeft(end)));
    if (message.error || message.value.empty()) return std::nullopt;
    std::string_view text = message.value;
    size_t close = text.find('>');
    // A late answer, or no event of the "<N>TEXT" form.
    if (text[0] != '<' || close == std::string_view::npos) continue;
    std::string event(text.substr(close + 1));
    while (!event.empty() && (event.back() == '\n' || event.back() == '\r'))
      event.pop_back();
    return event;
  }
}

namespace {

// Sends `command` and expects "OK"; `what` names it in the error (never
// the command itself, which may carry the passphrase).
Error expectOk(WpaControl& control, const std::string& command,
               const std::string& what) {
  Result<std::string> answer = control.request(command);
  if (answer.error) return wrap(what, answer.error);
  if (trimSpace(answer.value) != "OK")
    return Error{what + ": " + consoleSafe(trimmed(answer.value))};
  return {};
}

// The value of "key=" among the words of event `event`, or "".
std::string eventField(std::string_view event, std::string_view key) {
  for (const std::string& word : fields(event)) {
    if (word.size() > key.size() && startsWith(word, key) &&
        word[key.size()] == '=')
      return word.substr(key.size() + 1);
  }
  return "";
}

}  // namespace

Result<std::vector<ScannedNetwork>> scanWifi(WpaControl& control,
                                             WpaControl& monitor,
                                             std::chrono::milliseconds limit) {
  Result<std::string> attached = monitor.request("ATTACH");
  if (attached.error) return {.error = attached.error};
  Result<std::string> asked = control.request("SCAN");
  if (asked.error) return {.error = asked.error};
  // "FAIL-BUSY": a scan is running already; its results do as well.
  const Clock::time_point end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::optional<std::string> event =
        monitor.nextEvent(std::chrono::milliseconds(millisecondsLeft(end)));
    if (!event) break;
    if (startsWith(*event, "CTRL-EVENT-SCAN-RESULTS") ||
        startsWith(*event, "CTRL-EVENT-SCAN-FAILED"))
      break;
  }
  (void)monitor.request("DETACH");
  Result<std::string> results = control.request("SCAN_RESULTS");
  if (results.error) return {.error = results.error};
  return {.value = parseScanResults(results.value)};
}

JoinResult joinWifi(WpaControl& control, WpaControl& monitor,
                    const std::string& ssid, WifiSecurity security,
                    const std::string& passphrase,
                    std::chrono::milliseconds limit) {
  auto failed = [](Error error) {
    return JoinResult{.Outcome = JoinOutcome::kFailed,
                      .Problem = std::move(error)};
  };
  if (!securitySupported(security))
    return failed(Error{std::string("a network with ") +
                        securityWord(security) + " cannot be joined here"});
  if (needsPassphrase(security) && !validPassphrase(passphrase))
    return failed(Error{"a passphrase has 8 to 63 printable characters"});
  if (ssid.empty() || ssid.size() > 32)
    return failed(Error{"a network name has 1 to 32 bytes"});
  Result<std::string> attached = monitor.request("ATTACH");
  if (attached.error) return failed(attached.error);
  Result<std::string> added = control.request("ADD_NETWORK");
  if (added.error) return failed(added.error);
  const std::string id = trimmed(added.value);
  int id_number = 0;
  if (!parseInt(id, id_number))
    return failed(Error{"ADD_NETWORK: " + consoleSafe(id)});
  auto give_up = [&](JoinResult result) {
    (void)control.request("REMOVE_NETWORK " + id);
    (void)monitor.request("DETACH");
    return result;
  };
  // The name in hexadecimal: no quoting rule can go wrong. The passphrase
  // in quotes: wpa_supplicant takes everything up to the last quote, and
  // it is printable ASCII only.
  std::vector<std::pair<std::string, std::string>> settings = {
      {"ssid " + hexBytes(ssid), "SET_NETWORK ssid"},
      {"scan_ssid 1", "SET_NETWORK scan_ssid"}};
  switch (security) {
    case WifiSecurity::kOpen:
      settings.push_back({"key_mgmt NONE", "SET_NETWORK key_mgmt"});
      break;
    case WifiSecurity::kWpa2:
      settings.push_back({"key_mgmt WPA-PSK", "SET_NETWORK key_mgmt"});
      break;
    case WifiSecurity::kWpa3:
      settings.push_back({"key_mgmt SAE", "SET_NETWORK key_mgmt"});
      settings.push_back({"ieee80211w 2", "SET_NETWORK ieee80211w"});
      break;
    default:
      settings.push_back({"key_mgmt WPA-PSK SAE", "SET_NETWORK key_mgmt"});
      settings.push_back({"ieee80211w 1", "SET_NETWORK ieee80211w"});
      break;
  }
  if (needsPassphrase(security))
    settings.push_back({"psk \"" + passphrase + "\"", "SET_NETWORK psk"});
  for (const auto& [setting, what] : settings) {
    if (Error error =
            expectOk(control, "SET_NETWORK " + id + " " + setting, what))
      return give_up(failed(error));
  }
  if (Error error = expectOk(control, "SELECT_NETWORK " + id, "SELECT_NETWORK"))
    return give_up(failed(error));
  const Clock::time_point end = Clock::now() + limit;
  int not_found = 0;
  while (Clock::now() < end) {
    std::optional<std::string> event =
        monitor.nextEvent(std::chrono::milliseconds(millisecondsLeft(end)));
    if (!event) break;
    if (startsWith(*event, "CTRL-EVENT-CONNECTED")) {
      (void)monitor.request("DETACH");
      return {.Outcome = JoinOutcome::kJoined};
    }
    if (startsWith(*event, "CTRL-EVENT-SSID-TEMP-DISABLED") &&
        eventField(*event, "id") == id) {
      if (eventField(*event, "reason") == "WRONG_KEY")
        return give_up({.Outcome = JoinOutcome::kWrongKey});
      return give_up({.Outcome = JoinOutcome::kNoAnswer});
    }
    // Each scan that did not find it says so; a few in a row are enough.
    if (startsWith(*event, "CTRL-EVENT-NETWORK-NOT-FOUND") && ++not_found >= 3)
      return give_up({.Outcome = JoinOutcome::kNoAnswer});
  }
  // The event may have gone by before the monitor was attached.
  Result<std::string> status = control.request("STATUS");
  if (!status.error && statusValue(status.value, "wpa_state") == "COMPLETED" &&
      statusValue(status.value, "id") == id) {
    (void)monitor.request("DETACH");
    return {.Outcome = JoinOutcome::kJoined};
  }
  return give_up({.Outcome = JoinOutcome::kNoAnswer});
}

}  // namespace quav
