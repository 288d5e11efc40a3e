// The host's network interfaces (names, loopback flag, addresses) and its
// host-name resolver, for the network check.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "probe/errors.h"
#include "probe/stop_flag.h"

struct ifaddrs;
struct sockaddr;

namespace quav {

struct NetworkInterface {
  std::string Name{};
  bool Loopback = false;
  std::vector<std::string> Addresses{};  // "192.0.2.7/24", "fe80::1/64"
};

// Returns the system's network interfaces in the order it lists them, each
// with its IPv4 and IPv6 addresses in prefix notation; empty when the list
// cannot be read.
std::vector<NetworkInterface> listNetworkInterfaces();

// Groups a getifaddrs list by interface name, in order of first appearance.
// Entries without a name are skipped; entries of other address families
// (link-layer) only make their interface known.
std::vector<NetworkInterface> interfacesFromList(const ifaddrs* list);

// Returns "address/prefix-length" for an IPv4 or IPv6 address and its mask
// ("10.0.0.5/8", "fe80::1/64"); the full length (32, 128) when the mask is
// missing or of another family; "" for any other address.
std::string prefixNotation(const sockaddr* address, const sockaddr* netmask);

// Resolves `host` with the system's resolver and no time limit of its own.
// No error when it has at least one address; otherwise
// "lookup <host>: <reason>".
Error resolveHost(const std::string& host);

// Runs `resolve` for `host` on a thread of its own and waits for it, looking
// at `stop` every 50 ms: the system's resolver cannot be interrupted and
// may take many seconds. Once the stop is requested it stops waiting and
// returns "lookup <host>: stopped", leaving the lookup to end by itself.
Error resolveHostUnlessStopped(
    const std::string& host, const StopFlag* stop,
    const std::function<Error(const std::string&)>& resolve = resolveHost);

}  // namespace quav
