// Network quality and connectivity: every non-loopback interface with its
// link state, speed, addresses and error counters, a name lookup of the
// diagnostics server and its HTTPS health probe. Only "PASS" or "WARNING":
// network trouble is for review, never a hardware failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/build_config.h"
#include "model/model.h"
#include "probe/errors.h"
#include "probe/network_probe.h"

namespace quav {

// Returns the host part of an URL: "https://a.example:8443/x" gives
// "a.example", "https://[::1]:8443" gives "::1". Plain index loops keep it
// a constant expression in every build mode.
constexpr std::string_view urlHost(std::string_view url) {
  for (size_t i = 0; i + 2 < url.size(); ++i) {
    if (url[i] == ':' && url[i + 1] == '/' && url[i + 2] == '/') {
      url.remove_prefix(i + 3);
      break;
    }
  }
  size_t end = 0;
  while (end < url.size() && url[end] != '/' && url[end] != '?' &&
         url[end] != '#')
    ++end;
  url = url.substr(0, end);
  for (size_t i = url.size(); i > 0; --i) {
    if (url[i - 1] == '@') {
      url.remove_prefix(i);
      break;
    }
  }
  if (!url.empty() && url.front() == '[') {
    size_t close = 1;
    while (close < url.size() && url[close] != ']') ++close;
    return url.substr(1, close - 1);
  }
  end = 0;
  while (end < url.size() && url[end] != ':') ++end;
  return url.substr(0, end);
}

// The diagnostics server's host name, looked up by the check.
inline constexpr std::string_view kDefaultServerHost =
    urlHost(kDefaultServerURL);

// One row of the "Network interfaces" table.
struct InterfaceStatus {
  std::string Name{};
  std::string State{};      // operstate, "" when unreadable
  std::string Speed{};      // "1000 Mb/s"; "Mb/s" when unreadable
  std::string Addresses{};  // prefix notation joined with ", "
  uint64_t RXErrors = 0;
  uint64_t TXErrors = 0;
};

// Where the check gets its facts; tests replace any of them.
struct NetworkProbes {
  std::function<std::vector<NetworkInterface>()> Interfaces;
  std::function<Error(const std::string& host)> Resolve;
  std::function<Error()> Health;
};

// Reads the interface's operstate, speed and error counters under
// /sys/class/net (through the host root). Missing files give "" or 0.
InterfaceStatus readInterfaceStatus(const NetworkInterface& interface);

// The table row: Interface, State, Speed, Addresses, RX errors, TX errors.
std::vector<std::string> interfaceRow(const InterfaceStatus& status);

// The "Network" inventory section with its "Network interfaces" table.
InventorySection networkSection(const std::vector<InterfaceStatus>& rows);

// The check's result for these non-loopback interfaces, the lookup's error
// and time, and the health probe's error; DurationSeconds is left at 0.
// Without `health_probed` (an offline run) the probe's outcome does not
// count and the details say it was not probed.
DiagnosticResult judgeNetwork(const std::vector<InterfaceStatus>& interfaces,
                              const Error& dns_error, int64_t dns_ms,
                              const Error& health_error,
                              bool health_probed = true);

// The check with the given probes: appends the "Network" section to the
// run's inventory and returns "PASS" or "WARNING".
DiagnosticResult testNetworkWith(Runner& runner, const NetworkProbes& probes);

// The check with the system's interface list and resolver and the runner's
// server client for the health probe.
DiagnosticResult testNetwork(Runner& runner);

}  // namespace quav
