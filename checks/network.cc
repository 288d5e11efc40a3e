// Network quality and connectivity. Tested by tests/checks/network_test.cc.
#include "checks/network.h"

#include <chrono>
#include <utility>

#include "client/api_client.h"
#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNetClassRoot[] = "/sys/class/net/";

DiagnosticResult networkResult(CheckStatus status, std::string summary) {
  return {.Category = "Network",
          .Domain = kNetworkPower,
          .Name = "Network quality and connectivity",
          .Status = std::move(status),
          .Summary = std::move(summary)};
}

// An error's text, or "<nil>" when the step succeeded.
std::string errorText(const Error& error) {
  // Raw and the warning's reason carry this text even for a step that succeeded, so a reader can
  // tell success from a missing field.
  return error ? error.message : "<nil>";
}

// The kernel never names an interface "", ".", ".." or with a "/"; a name
// that does must not lead the reads out of the interface's directory.
bool safeInterfaceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

Value rowsValue(const std::vector<InterfaceStatus>& interfaces) {
  // With no interfaces the field holds a default Value instead of a list without rows.
  if (interfaces.empty()) return Value();
  std::vector<std::vector<std::string>> rows;
  for (const InterfaceStatus& status : interfaces)
    rows.push_back(interfaceRow(status));
  return rows;
}

}  // namespace

InterfaceStatus readInterfaceStatus(const NetworkInterface& interface) {
  InterfaceStatus status{.Name = interface.Name,
                         .Addresses = join(interface.Addresses, ", ")};
  // An unsafe name leaves `dir` empty and each read below then gives an empty string without
  // touching the file system. The interface still gets its row, with its name and addresses.
  std::string dir;
  if (safeInterfaceName(interface.Name))
    dir = hostPath(kNetClassRoot + interface.Name + "/");
  auto read = [&](const char* file) {
    return dir.empty() ? std::string() : readTrimmed(dir + file);
  };
  status.State = read("operstate");
  // The unit is added before trimming, so "1000" becomes "1000 Mb/s" and an empty reading leaves
  // just "Mb/s" without a leading space.
  status.Speed = trimmed(read("speed") + " Mb/s");
  status.RXErrors = parseUint(read("statistics/rx_errors"));
  status.TXErrors = parseUint(read("statistics/tx_errors"));
  return status;
}

// The order must match the Columns in networkSection. The same rows also go into the result's Raw
// data, so a change here alters both.
std::vector<std::string> interfaceRow(const InterfaceStatus& status) {
  return {status.Name,
          status.State,
          status.Speed,
          status.Addresses,
          std::to_string(status.RXErrors),
          std::to_string(status.TXErrors)};
}

InventorySection networkSection(const std::vector<InterfaceStatus>& rows) {
  InventoryTable table{.Title = "Network interfaces",
                       .Columns = {"Interface", "State", "Speed", "Addresses",
                                   "RX errors", "TX errors"}};
  for (const InterfaceStatus& status : rows)
    table.Rows.push_back(interfaceRow(status));
  return {.Title = "Network", .Tables = {std::move(table)}};
}

// Judges from its arguments alone, without touching the network. A DNS error, a failed health
// probe or no active interface each suffices for a warning. With one interface "up", no DNS error
// and health_probed false, the result is a pass worded for an offline run.
DiagnosticResult judgeNetwork(const std::vector<InterfaceStatus>& interfaces,
                              const Error& dns_error, int64_t dns_ms,
                              const Error& health_error, bool health_probed) {
  int active = 0;
  // The lines are gathered during the count but appended after the fixed details, so those keep
  // their places at the front.
  std::vector<std::string> counter_lines;
  for (const InterfaceStatus& status : interfaces) {
    // Only a link reported exactly "up" counts; "unknown" (some tunnel and
    // modem drivers) does not.
    if (status.State == "up") ++active;
    // Error counters are shown for review but never change the status.
    if (status.RXErrors != 0 || status.TXErrors != 0)
      counter_lines.push_back(
          status.Name +
          strprintf(" reports RX errors %llu and TX errors %llu (cumulative).",
                    static_cast<unsigned long long>(status.RXErrors),
                    static_cast<unsigned long long>(status.TXErrors)));
  }
  DiagnosticResult result;
  // An unprobed run also carries an error, whose text says why nothing was sent. Without the
  // health_probed test, every offline run would end as a warning.
  const bool health_failed = health_probed && health_error;
  if (dns_error || health_failed || active == 0) {
    result =
        networkResult(kWarning,
                      "One or more Linux network connectivity checks require "
                      "review.");
    // Error texts may carry server text: joined, never through %s.
    result.Reason = strprintf("Active interfaces: %d; DNS error: ", active) +
                    errorText(dns_error) +
                    "; server health error: " + errorText(health_error);
  } else if (!health_probed) {
    result = networkResult(kPass,
                           "DNS lookup of the QUAV server passed; its HTTPS "
                           "health was not probed in an offline run.");
  } else {
    result = networkResult(
        kPass, "DNS and HTTPS connectivity to the QUAV server passed.");
  }
  result.Details = {
      strprintf("Active non-loopback interfaces: %d", active),
      strprintf("DNS lookup: %lld ms", static_cast<long long>(dns_ms)),
      std::string("QUAV HTTPS health: ") + (!health_probed
                                                ? "not probed (offline run)"
                                            : health_error ? "false"
                                                           : "true")};
  result.Details.insert(result.Details.end(), counter_lines.begin(),
                        counter_lines.end());
  result.Raw["interfaces"] = rowsValue(interfaces);
  // These texts are stored whatever the verdict; an offline pass still has "not probed: offline
  // run" as its server_health_error.
  result.Raw["dns_error"] = errorText(dns_error);
  result.Raw["server_health_error"] = errorText(health_error);
  return result;
}

// Runs the probes in turn, judges their outcome and adds the interface table to the run's
// inventory. A probe left unset does not crash the check: a missing list means no interfaces,
// hence a warning, and a missing resolver counts as a DNS error.
DiagnosticResult testNetworkWith(Runner& runner, const NetworkProbes& probes) {
  Clock::time_point start = Clock::now();
  std::vector<NetworkInterface> listed;
  if (probes.Interfaces) listed = probes.Interfaces();
  std::vector<InterfaceStatus> interfaces;
  // Loopback is dropped before judging, so it can neither count as an active link nor appear in
  // the inventory.
  for (const NetworkInterface& interface : listed)
    if (!interface.Loopback)
      interfaces.push_back(readInterfaceStatus(interface));

  // The lookup has its own clock, so dns_ms leaves out the interface reads before it and the
  // health probe after it. A failed lookup is timed too.
  Clock::time_point lookup_start = Clock::now();
  Error dns_error = probes.Resolve
                        ? probes.Resolve(std::string(kDefaultServerHost))
                        : Error{"no resolver"};
  int64_t dns_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       Clock::now() - lookup_start)
                       .count();
  // An offline run sends nothing to the server, its health probe included.
  const bool health_probed = !runner.API.offline();
  Error health_error = !health_probed  ? Error{"not probed: offline run"}
                       : probes.Health ? probes.Health()
                                       : Error{"no health probe"};

  DiagnosticResult result =
      judgeNetwork(interfaces, dns_error, dns_ms, health_error, health_probed);
  // The table is added whatever the verdict, and each call appends another section.
  runner.RunData.Inventory.push_back(networkSection(interfaces));
  result.DurationSeconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

DiagnosticResult testNetwork(Runner& runner) {
  // Both may wait on the network for a long time; a stop ends the wait
  // (the client gives up a request under way by itself).
  const StopFlag* stop = runner.Stop;
  // The health lambda refers to the caller's runner, which works because testNetworkWith calls the
  // probes before it returns and does not keep them.
  return testNetworkWith(
      runner,
      {.Interfaces = listNetworkInterfaces,
       .Resolve =
           [stop](const std::string& host) {
             return resolveHostUnlessStopped(host, stop);
           },
       .Health =
           [&runner, stop] {
             // A stop may arrive during the lookup, so it is checked again just before sending.
             // The error counts as a failed probe, so the result becomes a warning.
             if (stopRequested(stop))
               return Error{"health probe not sent: the run was stopped"};
             return runner.API.Health();
           }});
}

}  // namespace quav
