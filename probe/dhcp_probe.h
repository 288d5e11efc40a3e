// The bench server's look at its own network before it starts: the IPv4
// address of an interface, and whether another server there already answers
// PCs that boot from the network (a second proxy-DHCP server, or a DHCP
// server handing out boot files). Building and reading the packets is kept
// apart from the socket, so that tests read hostile packets directly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "probe/errors.h"

namespace quav {

struct InterfaceIPv4 {
  std::string Address;  // "192.168.1.20"
  std::string Netmask;  // "255.255.255.0"
  std::string Network;  // "192.168.1.0"
  int Prefix = 0;       // 24
};

// The first IPv4 address of interface `name`; an error naming it when it has
// none or does not exist.
Result<InterfaceIPv4> interfaceIPv4(const std::string& name);

// The network address and mask of `address`/`prefix` (0..32) in dotted
// form; both "" for an address that does not parse.
InterfaceIPv4 ipv4Network(const std::string& address, int prefix);

using MacAddress = std::array<uint8_t, 6>;

// A DHCPDISCOVER as a UEFI PC booting from the network sends it: broadcast
// flag, options 60 "PXEClient:Arch:00007:UNDI:003016", 93 (architecture 7),
// 94 and a parameter request list.
std::string pxeDiscover(const MacAddress& mac, uint32_t xid);

struct DhcpOffer {
  std::string Server;       // option 54, dotted; "" when absent
  std::string Address;      // yiaddr, the address offered ("0.0.0.0": none)
  std::string NextServer;   // siaddr
  std::string VendorClass;  // option 60
  std::string BootFile;     // option 67, else the file field
};

// Reads a DHCPOFFER answering `xid`; an error for anything else (another
// message type, another transaction, a truncated or malformed packet).
Result<DhcpOffer> parseDhcpOffer(std::string_view packet, uint32_t xid);

// True when the offer would boot a PC: it names itself "PXEClient" or
// carries a boot file. An offer of an address alone is the shop's router.
bool offersBoot(const DhcpOffer& offer);

// Sends pxeDiscover() from port 68 on `interface` (SO_BINDTODEVICE) to the
// broadcast address and collects the offers that arrive within `listen`.
// An error when the socket cannot be set up or the packet not sent.
Result<std::vector<DhcpOffer>> probeDhcpOffers(
    const std::string& interface, std::chrono::milliseconds listen);

}  // namespace quav
