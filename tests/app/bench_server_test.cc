#include "app/bench_server.h"

#include <gtest/gtest.h>

namespace quav {
namespace {

const InterfaceIPv4 kAddress{.Address = "192.168.1.20",
                             .Netmask = "255.255.255.0",
                             .Network = "192.168.1.0",
                             .Prefix = 24};

TEST(DnsmasqConfig, FillsThePlaceholdersAndKeepsToTheInterface) {
  Result<std::string> config = dnsmasqConfig(
      "interface=@INTERFACE@\ndhcp-range=@SUBNET@,proxy,@NETMASK@\n"
      "tftp-root=@TFTP_ROOT@\n"
      "dhcp-boot=tag:efi,shimx64.efi,,@ADDRESS@\n"
      "listen-address=@ADDRESS@\nexcept-interface=lo\nport=0\n"
      "# http://@ADDRESS@:@PORT@/\n",
      "enp3s0", kAddress, "/run/bench/tftp", 8080);
  ASSERT_FALSE(config.error) << config.error.message;
  EXPECT_EQ(config.value,
            "interface=enp3s0\ndhcp-range=192.168.1.0,proxy,255.255.255.0\n"
            "tftp-root=/run/bench/tftp\n"
            "dhcp-boot=tag:efi,shimx64.efi,,192.168.1.20\n"
            "listen-address=192.168.1.20\nexcept-interface=lo\nport=0\n"
            "# http://192.168.1.20:8080/\n"
            "\n# Added by the bench server\ninterface=enp3s0\nbind-interfaces\n"
            "except-interface=lo\nport=0\nno-resolv\nno-hosts\npid-file=\n");
}

TEST(DnsmasqConfig, RefusesWhatWouldReachBeyondTheBench) {
  struct {
    const char* text;
    const char* tftp_root;
    const char* error;
  } cases[] = {
      {"interface=eth1\n", "/t",
       "dnsmasq.conf.in line 1: names another interface"},
      {"\ndhcp-range=192.168.1.100,192.168.1.200\n", "/t",
       "dnsmasq.conf.in line 2: a dhcp-range that is not a proxy range would "
       "give out addresses"},
      {"conf-dir=/etc/dnsmasq.d\n", "/t",
       "dnsmasq.conf.in line 1: conf-dir is not taken here"},
      {"listen-address=0.0.0.0\n", "/t",
       "dnsmasq.conf.in line 1: listens on another address"},
      {"port=53\n", "/t", "dnsmasq.conf.in line 1: would answer DNS"},
      {"pid-file=/run/dnsmasq/dnsmasq.pid\n", "/t",
       "dnsmasq.conf.in line 1: names a pid file (none is kept)"},
      {"tftp-root=@TFTP_ROOT@\n", "/stick/my files",
       "unfit for dnsmasq's configuration: \"/stick/my files\""},
      {"tftp-root=@TFTP_ROOT@\n", "/a\nconf-dir=/etc",
       "unfit for dnsmasq's configuration: \"/a\\nconf-dir=/etc\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dnsmasqConfig(c.text, "enp3s0", kAddress, c.tftp_root, 80)
                  .error.message,
              c.error)
        << c.text;
}

TEST(InterfaceName, TakesKernelNamesOnly) {
  for (const char* good : {"eth0", "enp3s0", "br-lan", "eth0.100", "wlan0:1"})
    EXPECT_TRUE(interfaceName(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "eth 0",
                          "averyveryverylongname", "eth0\n", "eth,0"})
    EXPECT_FALSE(interfaceName(bad)) << bad;
}

TEST(BenchScreen, ARowPerMachineWithOutsideTextMadeSafe) {
  std::vector<std::string> lines =
      benchScreen({{.Id = "x",
                    .Mac = "aa:bb:cc:00:11:22",
                    .Serial = "PF2X9ZZ",
                    .Model = "\x1b[2JThinkPad",
                    .Code = "AB12C",
                    .Step = "Complete",
                    .Verdict = "PASS",
                    .Reports = 4},
                   {.Id = "y", .Mac = "aa:bb:cc:00:11:33"}},
                  {"dnsmasq ended (exit code 2)"}, "serving /b on eth0");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "QUAV Diagnostics Linux bench server - serving /b on eth0");
  EXPECT_EQ(
      lines[3],
      "aa:bb:cc:00:11:22  PF2X9ZZ           \\x1b[2JThinkPad       AB12C  "
      "Complete                  PASS        4");
  EXPECT_EQ(lines[4].substr(0, 19), "aa:bb:cc:00:11:33  ");
  EXPECT_NE(lines[4].find("  -    "), std::string::npos) << lines[4];
  EXPECT_EQ(lines[6], "! dnsmasq ended (exit code 2)");
}

}  // namespace
}  // namespace quav
