#include "probe/dhcp_probe.h"

#include <gtest/gtest.h>

namespace quav {
namespace {

constexpr uint32_t kXid = 0x12345678;

// An answer to the discover with `options` after the magic cookie, and
// `file` in the file field.
std::string offer(const std::string& options, const std::string& file = "",
                  uint32_t xid = kXid) {
  std::string packet(236, '\0');
  packet[0] = 2;
  packet[4] = static_cast<char>(xid >> 24);
  packet[5] = static_cast<char>(xid >> 16);
  packet[6] = static_cast<char>(xid >> 8);
  packet[7] = static_cast<char>(xid);
  packet.replace(20, 4, "\xc0\xa8\x01\x01");  // siaddr 192.168.1.1
  packet.replace(108, file.size(), file);
  return packet + "\x63\x82\x53\x63" + options;
}
const std::string kOffer = std::string("\x35\x01\x02", 3);
const std::string kServer = "\x36\x04\xc0\xa8\x01\x01";

TEST(PxeDiscover, AsksAsAUefiPcBootingFromTheNetwork) {
  std::string packet = pxeDiscover({0x52, 0x54, 0, 0x12, 0x34, 0x56}, kXid);
  ASSERT_GE(packet.size(), 300u);
  EXPECT_EQ(packet.substr(0, 3), "\x01\x01\x06");
  EXPECT_EQ(packet.substr(4, 4), "\x12\x34\x56\x78");
  EXPECT_EQ(static_cast<uint8_t>(packet[10]), 0x80);
  EXPECT_EQ(packet.substr(28, 6), std::string("\x52\x54\x00\x12\x34\x56", 6));
  EXPECT_NE(packet.find("\x3c\x20PXEClient:Arch:00007:UNDI:003016"),
            std::string::npos);
  EXPECT_NE(packet.find(std::string("\x5d\x02\x00\x07", 4)), std::string::npos);
}

TEST(ParseDhcpOffer, ReadsWhatMakesABootServer) {
  struct {
    std::string packet;
    bool boot;
    std::string vendor, file;
  } cases[] = {
      // A shop router: an address, nothing to boot.
      {offer(kOffer + kServer + std::string("\x01\x04\xff\xff\xff\x00\xff", 7)),
       false, "", ""},
      // A proxy-DHCP server: PXEClient.
      {offer(kOffer + kServer + "\x3c\x09PXEClient\xff"), true, "PXEClient",
       ""},
      // A DHCP server with a boot file in option 67, or in the file field.
      {offer(kOffer + "\x43\x0apxelinux.0\xff"), true, "", "pxelinux.0"},
      {offer(kOffer + "\xff", "grubx64.efi"), true, "", "grubx64.efi"},
      // Option 52: the file field holds options, not a name.
      {offer(kOffer + "\x34\x01\x01\xff",
             "\x43\x05"
             "a.efi\xff"),
       true, "", "a.efi"},
      // Long options split in two (RFC 3396).
      {offer(kOffer + "\x3c\x03PXE\x3c\x06"
                      "Client\xff"),
       true, "PXEClient", ""},
  };
  for (const auto& c : cases) {
    Result<DhcpOffer> parsed = parseDhcpOffer(c.packet, kXid);
    ASSERT_FALSE(parsed.error) << parsed.error.message;
    EXPECT_EQ(offersBoot(parsed.value), c.boot) << c.vendor << c.file;
    EXPECT_EQ(parsed.value.VendorClass, c.vendor);
    EXPECT_EQ(parsed.value.BootFile, c.file);
  }
  Result<DhcpOffer> router = parseDhcpOffer(cases[0].packet, kXid);
  EXPECT_EQ(router.value.Server, "192.168.1.1");
  EXPECT_EQ(router.value.NextServer, "192.168.1.1");
}

TEST(ParseDhcpOffer, RefusesAnythingElse) {
  const std::string cases[] = {
      "",
      std::string(239, '\0'),
      offer(kOffer + "\xff").substr(0, 239),
      offer(kOffer + "\xff", "", 0x87654321),
      offer(std::string("\x35\x01\x05\xff", 4)),  // an ACK
      offer("\xff"),                              // no message type
      offer(kOffer + "\x3c\x20PXE"),              // option runs off the end
      offer(kOffer + "\x3c"),
      offer(kOffer + "\x34\x01\x01\xff",
            "\x43\x7f"
            "a"),
      std::string("\x01") + offer(kOffer + "\xff").substr(1),  // a request
  };
  for (const std::string& packet : cases)
    EXPECT_TRUE(parseDhcpOffer(packet, kXid).error)
        << testing::PrintToString(packet.substr(236));
  std::string no_cookie = offer(kOffer + "\xff");
  no_cookie[236] = 0;
  EXPECT_TRUE(parseDhcpOffer(no_cookie, kXid).error);
}

TEST(Ipv4Network, NetworkAndMaskFromThePrefix) {
  InterfaceIPv4 a = ipv4Network("192.168.1.20", 24);
  EXPECT_EQ(a.Network, "192.168.1.0");
  EXPECT_EQ(a.Netmask, "255.255.255.0");
  InterfaceIPv4 b = ipv4Network("10.1.200.7", 17);
  EXPECT_EQ(b.Network, "10.1.128.0");
  EXPECT_EQ(b.Netmask, "255.255.128.0");
  EXPECT_EQ(ipv4Network("10.0.0.1", 0).Netmask, "0.0.0.0");
  EXPECT_EQ(ipv4Network("10.0.0.1", 32).Network, "10.0.0.1");
  EXPECT_EQ(ipv4Network("10.0.0.1", 33).Network, "");
  EXPECT_EQ(ipv4Network("nonsense", 24).Network, "");
}

}  // namespace
}  // namespace quav
