// Tested by tests/probe/dhcp_probe_test.cc and, on a private network, by
// tests/e2e/bench_e2e.cc.
#include "probe/dhcp_probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "probe/storage_io.h"

namespace quav {
namespace {

constexpr size_t kFixedPart = 236;  // op .. file
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr char kPxeVendorClass[] = "PXEClient:Arch:00007:UNDI:003016";

std::string dotted(const uint8_t* bytes) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

void putOption(std::string& packet, uint8_t code, std::string_view value) {
  packet += static_cast<char>(code);
  packet += static_cast<char>(value.size());
  packet += value;
}

// A NUL-ended text in a fixed-size field.
std::string fieldText(std::string_view field) {
  return std::string(field.substr(0, field.find('\0')));
}

// Walks an options area; false when it is malformed.
bool readOptions(std::string_view area, DhcpOffer& offer, int& type,
                 int& overload) {
  size_t i = 0;
  while (i < area.size()) {
    uint8_t code = static_cast<uint8_t>(area[i]);
    if (code == 255) return true;
    if (code == 0) {
      ++i;
      continue;
    }
    if (i + 1 >= area.size()) return false;
    size_t length = static_cast<uint8_t>(area[i + 1]);
    if (i + 2 + length > area.size()) return false;
    std::string_view value = area.substr(i + 2, length);
    if (code == 53 && length == 1) type = static_cast<uint8_t>(value[0]);
    if (code == 52 && length == 1) overload = static_cast<uint8_t>(value[0]);
    if (code == 54 && length == 4)
      offer.Server = dotted(reinterpret_cast<const uint8_t*>(value.data()));
    // Long options may come split in pieces (RFC 3396): they add up.
    if (code == 60) offer.VendorClass += value;
    if (code == 67) offer.BootFile += value;
    i += 2 + length;
  }
  return true;
}

}  // namespace

InterfaceIPv4 ipv4Network(const std::string& address, int prefix) {
  in_addr parsed{};
  if (prefix < 0 || prefix > 32 ||
      inet_pton(AF_INET, address.c_str(), &parsed) != 1)
    return {};
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  in_addr netmask{.s_addr = htonl(mask)};
  in_addr network{.s_addr = parsed.s_addr & netmask.s_addr};
  return {.Address = address,
          .Netmask = dotted(reinterpret_cast<const uint8_t*>(&netmask)),
          .Network = dotted(reinterpret_cast<const uint8_t*>(&network)),
          .Prefix = prefix};
}

Result<InterfaceIPv4> interfaceIPv4(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return {.error =
                Error{std::string("list interfaces: ") + std::strerror(errno)}};
  InterfaceIPv4 found;
  bool known = false;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || name != entry->ifa_name) continue;
    known = true;
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        !found.Address.empty())
      continue;
    auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    int prefix = 32;
    if (entry->ifa_netmask != nullptr)
      prefix = __builtin_popcount(
          reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    found = ipv4Network(dotted(reinterpret_cast<uint8_t*>(&address->sin_addr)),
                        prefix);
  }
  freeifaddrs(list);
  if (!known) return {.error = Error{"no interface " + name}};
  if (found.Address.empty())
    return {.error = Error{"interface " + name + " has no IPv4 address"}};
  return {.value = found};
}

std::string pxeDiscover(const MacAddress& mac, uint32_t xid) {
  std::string packet(kFixedPart, '\0');
  packet[0] = 1;  // BOOTREQUEST
  packet[1] = 1;  // Ethernet
  packet[2] = 6;
  uint32_t xid_net = htonl(xid);
  std::memcpy(&packet[4], &xid_net, 4);
  packet[10] = static_cast<char>(0x80);  // answer by broadcast: no address yet
  std::memcpy(&packet[28], mac.data(), mac.size());
  packet.append(reinterpret_cast<const char*>(kCookie), 4);
  putOption(packet, 53, std::string_view("\x01", 1));
  putOption(packet, 55, std::string_view("\x01\x03\x06\x2b\x3c\x42\x43", 7));
  putOption(packet, 60, kPxeVendorClass);
  putOption(packet, 93, std::string_view("\x00\x07", 2));
  putOption(packet, 94, std::string_view("\x01\x03\x10", 3));
  packet += static_cast<char>(255);
  // Some servers drop requests shorter than a BOOTP packet's 300 bytes.
  if (packet.size() < 300) packet.resize(300, '\0');
  return packet;
}

Result<DhcpOffer> parseDhcpOffer(std::string_view packet, uint32_t xid) {
  if (packet.size() < kFixedPart + 4)
    return {.error = Error{"packet too short for DHCP"}};
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  if (bytes[0] != 2) return {.error = Error{"not a reply"}};
  uint32_t got_xid = 0;
  std::memcpy(&got_xid, bytes + 4, 4);
  if (ntohl(got_xid) != xid) return {.error = Error{"another transaction"}};
  if (std::memcmp(bytes + kFixedPart, kCookie, 4) != 0)
    return {.error = Error{"no DHCP magic cookie"}};
  DhcpOffer offer{.Address = dotted(bytes + 16),
                  .NextServer = dotted(bytes + 20)};
  int type = 0, overload = 0;
  if (!readOptions(packet.substr(kFixedPart + 4), offer, type, overload))
    return {.error = Error{"malformed options"}};
  // Option 52: the file and server-name fields carry more options.
  if ((overload & 1) &&
      !readOptions(packet.substr(108, 128), offer, type, overload))
    return {.error = Error{"malformed options in the file field"}};
  if ((overload & 2) &&
      !readOptions(packet.substr(44, 64), offer, type, overload))
    return {.error = Error{"malformed options in the server name field"}};
  if (type != 2) return {.error = Error{"not a DHCPOFFER"}};
  if (offer.BootFile.empty() && !(overload & 1))
    offer.BootFile = fieldText(packet.substr(108, 128));
  offer.VendorClass = fieldText(offer.VendorClass);
  offer.BootFile = fieldText(offer.BootFile);
  return {.value = offer};
}

bool offersBoot(const DhcpOffer& offer) {
  return offer.VendorClass.rfind("PXEClient", 0) == 0 ||
         !offer.BootFile.empty();
}

namespace {

Result<MacAddress> hardwareAddress(int fd, const std::string& interface) {
  ifreq request{};
  std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFHWADDR, &request) != 0)
    return {.error = Error{"hardware address of " + interface + ": " +
                           std::strerror(errno)}};
  MacAddress mac{};
  std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
  return {.value = mac};
}

Error socketError(const std::string& what) {
  return Error{what + ": " + std::strerror(errno), errno};
}

}  // namespace

Result<std::vector<DhcpOffer>> probeDhcpOffers(
    const std::string& interface, std::chrono::milliseconds listen) {
  using Clock = std::chrono::steady_clock;
  FileHandle fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.isOpen()) return {.error = socketError("socket")};
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                 static_cast<socklen_t>(interface.size())) != 0)
    return {.error = socketError("bind to interface " + interface)};
  sockaddr_in local{
      .sin_family = AF_INET, .sin_port = htons(68), .sin_addr = {}};
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return {.error = socketError("bind to port 68 on " + interface)};
  Result<MacAddress> mac = hardwareAddress(fd.get(), interface);
  if (mac.error) return {.error = mac.error};
  uint32_t xid = std::random_device{}();
  std::string packet = pxeDiscover(mac.value, xid);
  sockaddr_in to{.sin_family = AF_INET,
                 .sin_port = htons(67),
                 .sin_addr = {.s_addr = htonl(INADDR_BROADCAST)}};
  if (sendto(fd.get(), packet.data(), packet.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return {.error = socketError("send a DHCPDISCOVER on " + interface)};
  std::vector<DhcpOffer> offers;
  Clock::time_point deadline = Clock::now() + listen;
  std::string reply(2048, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t got = recv(fd.get(), reply.data(), reply.size(), 0);
    if (got <= 0) continue;
    Result<DhcpOffer> offer = parseDhcpOffer(
        std::string_view(reply).substr(0, static_cast<size_t>(got)), xid);
    if (!offer.error) offers.push_back(offer.value);
  }
  return {.value = offers};
}

}  // namespace quav
