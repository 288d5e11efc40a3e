/*
 * Runs the network check on made-up interfaces, sysfs files and probe answers, and compares the
 * status, texts, raw values and inventory table that come out. Names and addresses come from the
 * Interfaces hook, while state, speed and error counters are read under the host root, which
 * ScopedHostRoot points at a temporary or captured tree. Resolve and Health return an Error, and
 * an empty one means success. A pass needs an interface that is up, a working name lookup and,
 * unless the run is offline, a working health probe.
 */
#include "checks/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "probe/text.h"
#include "tests/support/test_support.h"

namespace quav {
namespace {

using testing::ScopedHostRoot;
using testing::TempDir;
using testing::TestRun;
using testing::writeFile;
using Rows = std::vector<std::vector<std::string>>;

// The host is what remains once scheme, user part, port, path and query are gone. An IPv6 address
// loses its brackets, and its own colons must not be taken for the start of a port. A bare host
// with a port is accepted without a scheme.
TEST(URLHost, Forms) {
  struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://diagnostics.quav.example:8443", "diagnostics.quav.example"},
      {"https://diagnostics.quav.example:8443/api/v1",
       "diagnostics.quav.example"},
      {"https://diag.example/x?y=1", "diag.example"},
      {"https://user@diag.example:8443", "diag.example"},
      {"https://[::1]:8443/", "::1"},
      {"diag.example:8443", "diag.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.url), c.host) << c.url;
  // urlHost must stay usable in constant expressions; a change that breaks this stops the build.
  static_assert(urlHost("https://a.example:8443") == "a.example");
}

// The one interface here whose second field is true. The expected results leave it out of both the
// active count and the table.
const NetworkInterface kLoopback{"lo", true, {"127.0.0.1/8", "::1/128"}};
const NetworkInterface kEth0{"eth0", false, {"192.168.1.20/24", "fe80::1/64"}};
const NetworkInterface kWlan0{"wlan0", false, {}};
const NetworkInterface kTun0{"tun0", false, {"10.8.0.2/24"}};

// One row of the Outcomes table: interfaces, files and the two errors go in, and the rest is
// expected back. The field rows is compared twice, with the raw interfaces value and with the
// inventory table.
struct NetworkCase {
  const char* label;
  std::vector<NetworkInterface> interfaces;
  std::map<std::string, std::string> files;  // under sys/class/net
  Error dns_error;
  Error health_error;
  const char* status;
  const char* reason;
  std::vector<std::string> details;  // DNS timing line left out
  Rows rows;
};

TEST(TestNetwork, Outcomes) {
  // The values end in a newline, as sysfs files do, and the expected cells show that it is
  // trimmed.
  const std::map<std::string, std::string> wired = {
      {"eth0/operstate", "up\n"},
      {"eth0/speed", "1000\n"},
      {"eth0/statistics/rx_errors", "0\n"},
      {"eth0/statistics/tx_errors", "0\n"}};
  const Rows eth0_row = {
      {"eth0", "up", "1000 Mb/s", "192.168.1.20/24, fe80::1/64", "0", "0"}};
  const char kRefused[] =
      "Get \"https://diagnostics.quav.example:8443/api/v1/health\": "
      "connection refused";
  // Only the state up counts as active, so eth0 up, wlan0 down and tun0 unknown give a count of 1.
  // A missing speed file leaves the bare unit Mb/s, and a speed of -1 is shown as it stands. A
  // counter that is missing or not a number reads as 0. Counters above 0 add a detail line for
  // their interface but leave the status alone.
  const std::vector<NetworkCase> cases = {
      {"loopback only",
       {kLoopback},
       {{"lo/operstate", "unknown"}},
       {},
       {},
       kWarning,
       "Active interfaces: 0; DNS error: <nil>; server health error: <nil>",
       {"Active non-loopback interfaces: 0", "QUAV HTTPS health: true"},
       {}},
      {"healthy with a down and an unknown interface",
       {kLoopback, kEth0, kWlan0, kTun0},
       {{"eth0/operstate", "up\n"},
        {"eth0/speed", "1000\n"},
        {"wlan0/operstate", "down\n"},
        {"tun0/operstate", "unknown\n"},
        {"tun0/speed", "-1\n"}},
       {},
       {},
       kPass,
       "",
       {"Active non-loopback interfaces: 1", "QUAV HTTPS health: true"},
       {{"eth0", "up", "1000 Mb/s", "192.168.1.20/24, fe80::1/64", "0", "0"},
        {"wlan0", "down", "Mb/s", "", "0", "0"},
        {"tun0", "unknown", "-1 Mb/s", "10.8.0.2/24", "0", "0"}}},
      {"error counters are listed but still pass",
       {kEth0, kWlan0},
       {{"eth0/operstate", "up"},
        {"eth0/speed", "1000"},
        {"eth0/statistics/rx_errors", "12\n"},
        {"eth0/statistics/tx_errors", "0\n"},
        {"wlan0/operstate", "down"},
        {"wlan0/statistics/rx_errors", "junk"},
        {"wlan0/statistics/tx_errors", "3"}},
       {},
       {},
       kPass,
       "",
       {"Active non-loopback interfaces: 1", "QUAV HTTPS health: true",
        "eth0 reports RX errors 12 and TX errors 0 (cumulative).",
        "wlan0 reports RX errors 0 and TX errors 3 (cumulative)."},
       {{"eth0", "up", "1000 Mb/s", "192.168.1.20/24, fe80::1/64", "12", "0"},
        {"wlan0", "down", "Mb/s", "", "0", "3"}}},
      {"server unreachable while DNS works",
       {kEth0},
       wired,
       {},
       Error{kRefused},
       kWarning,
       "Active interfaces: 1; DNS error: <nil>; server health error: Get "
       "\"https://diagnostics.quav.example:8443/api/v1/health\": connection "
       "refused",
       {"Active non-loopback interfaces: 1", "QUAV HTTPS health: false"},
       eth0_row},
      {"name lookup failing",
       {kEth0},
       wired,
       Error{"lookup diagnostics.quav.example: Name or service not known"},
       {},
       kWarning,
       "Active interfaces: 1; DNS error: lookup diagnostics.quav.example: "
       "Name or service not known; server health error: <nil>",
       {"Active non-loopback interfaces: 1", "QUAV HTTPS health: true"},
       eth0_row},
      {"a name that would leave the interface directory reads nothing",
       {NetworkInterface{"..", false, {}}},
       {{"../operstate", "up"}},
       {},
       {},
       kWarning,
       "Active interfaces: 0; DNS error: <nil>; server health error: <nil>",
       {"Active non-loopback interfaces: 0", "QUAV HTTPS health: true"},
       {{"..", "", "Mb/s", "", "0", "0"}}},
  };
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new tree for each case, so that a file from one case cannot stand in for one that the next
    // case leaves out.
    TempDir root;
    // Paths are taken from sys/class/net, so ../operstate ends up in sys/class and holds up. A
    // check that followed the interface name .. would read it and count one active interface
    // instead of none.
    for (const auto& [path, text] : c.files)
      writeFile(root / "sys/class/net" / path, text);
    ScopedHostRoot host(root.str());
    std::string looked_up;
    // The hooks capture the case and looked_up by reference, which holds because the probes are
    // used only within this round.
    NetworkProbes probes{.Interfaces = [&] { return c.interfaces; },
                         .Resolve =
                             [&](const std::string& host_name) {
                               looked_up = host_name;
                               return c.dns_error;
                             },
                         .Health = [&] { return c.health_error; }};
    TestRun t;
    DiagnosticResult result = testNetworkWith(t.runner, probes);

    EXPECT_EQ(looked_up, kDefaultServerHost);
    EXPECT_EQ(result.Category, "Network");
    EXPECT_EQ(result.Domain, "Network / Power");
    EXPECT_EQ(result.Name, "Network quality and connectivity");
    EXPECT_EQ(result.Status, c.status);
    // The std::string makes this a comparison of text; two char pointers would be compared by
    // address.
    EXPECT_EQ(result.Summary,
              c.status == std::string(kPass)
                  ? "DNS and HTTPS connectivity to the QUAV server passed."
                  : "One or more Linux network connectivity checks require "
                    "review.");
    EXPECT_EQ(result.Reason, c.reason);
    // Stops the test before the lines below index or erase an entry that is not there.
    ASSERT_GE(result.Details.size(), 3u);
    EXPECT_TRUE(startsWith(result.Details[1], "DNS lookup: ") &&
                endsWith(result.Details[1], " ms"))
        << result.Details[1];
    // The lookup time differs from run to run, so its line is checked for shape only and then
    // removed before the exact comparison.
    std::vector<std::string> details = result.Details;
    details.erase(details.begin() + 1);
    EXPECT_EQ(details, c.details);
    // With no rows the raw value is null and not an empty list, while the inventory table below is
    // still present.
    EXPECT_EQ(result.Raw.at("interfaces"),
              c.rows.empty() ? Value() : Value(c.rows));
    EXPECT_EQ(result.Raw.at("dns_error").asString(),
              c.dns_error ? c.dns_error.message : "<nil>");
    EXPECT_EQ(result.Raw.at("server_health_error").asString(),
              c.health_error ? c.health_error.message : "<nil>");
    ASSERT_EQ(t.run.Inventory.size(), 1u);
    const InventorySection& section = t.run.Inventory[0];
    EXPECT_EQ(section.Title, "Network");
    EXPECT_TRUE(section.Items.empty());
    ASSERT_EQ(section.Tables.size(), 1u);
    EXPECT_EQ(section.Tables[0].Title, "Network interfaces");
    EXPECT_EQ(
        section.Tables[0].Columns,
        (std::vector<std::string>{"Interface", "State", "Speed", "Addresses",
                                  "RX errors", "TX errors"}));
    EXPECT_EQ(section.Tables[0].Rows, c.rows);
  }
}

// An offline run sends no health probe; the link and the name lookup still
// decide.
TEST(TestNetwork, OfflineRunSendsNoHealthProbe) {
  testing::TestRun t;
  t.api.setOffline();
  // Set only if the Health hook runs: its comma expression records the call and then returns
  // success.
  bool probed = false;
  DiagnosticResult result = testNetworkWith(
      t.runner, {.Interfaces = [] { return std::vector<NetworkInterface>{}; },
                 .Resolve = [](const std::string&) { return Error{}; },
                 .Health = [&] { return probed = true, Error{}; }});
  EXPECT_FALSE(probed);
  EXPECT_EQ(result.Raw["server_health_error"].asString(),
            "not probed: offline run");

  const std::vector<InterfaceStatus> up = {{.Name = "eth0", .State = "up"}};
  const Error not_probed{"not probed: offline run"};
  // With false as the last argument the health error is not held against the run, so this passes
  // although not_probed is a set Error. A failed lookup still gives a warning, as the last check
  // shows.
  DiagnosticResult linked = judgeNetwork(up, {}, 4, not_probed, false);
  EXPECT_EQ(linked.Status, kPass);
  EXPECT_EQ(linked.Details[2], "QUAV HTTPS health: not probed (offline run)");
  EXPECT_EQ(judgeNetwork(up, Error{"no route"}, 4, not_probed, false).Status,
            kWarning);
}

TEST(TestNetwork, TimesTheLookupInWholeMilliseconds) {
  TempDir root;
  ScopedHostRoot host(root.str());
  NetworkProbes probes{
      .Interfaces = [] { return std::vector{kEth0}; },
      .Resolve =
          [](const std::string&) {
            // sleep_for waits at least this long, so the lower bounds below hold. There is no
            // upper bound, because a busy machine may take longer.
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            return Error{};
          },
      .Health = [] { return Error{}; }};
  TestRun t;
  DiagnosticResult result = testNetworkWith(t.runner, probes);
  // sizeof counts the closing null, so one is taken off to skip the 12 characters of the prefix.
  // From "DNS lookup: 25 ms" stoi then gets "25 ms" and stops at the space with 25.
  int ms = std::stoi(result.Details.at(1).substr(sizeof("DNS lookup: ") - 1));
  EXPECT_GE(ms, 25);
  EXPECT_GE(result.DurationSeconds, 0.025);
}

// The captured bond interface of node_exporter's sysfs tree: up at
// 1000 Mb/s, without statistics files.
TEST(TestNetwork, CapturedBondInterface) {
  ScopedHostRoot host(testing::fixturePath("network/node_exporter"));
  // Only the name is given, so the address cell stays empty. State and speed come from the
  // captured files, and the absent statistics read as 0.
  NetworkProbes probes{
      .Interfaces = [] { return std::vector{NetworkInterface{"dmz"}}; },
      .Resolve = [](const std::string&) { return Error{}; },
      .Health = [] { return Error{}; }};
  TestRun t;
  DiagnosticResult result = testNetworkWith(t.runner, probes);
  EXPECT_EQ(result.Status, kPass);
  EXPECT_EQ(result.Raw.at("interfaces"),
            Value(Rows{{"dmz", "up", "1000 Mb/s", "", "0", "0"}}));
}

}  // namespace
}  // namespace quav
