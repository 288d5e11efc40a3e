#include "probe/machine_identity.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quav {
namespace {

constexpr char kRouteHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\t"
    "Window\tIRTT\n";

TEST(DefaultRouteInterface, TheRouteToEverywhere) {
  struct {
    std::string table;
    const char* name;
  } cases[] = {
      {std::string(kRouteHeader) +
           "enp1s0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
           "enp1s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "enp1s0"},
      {std::string(kRouteHeader) +
           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       ""},
      {"", ""},
      {"garbage\nmore", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(defaultRouteInterface(c.table), c.name) << c.table;
}

TEST(ReadMachineIdentity, DefaultRouteFirstThenTheFirstRealMac) {
  testing::TempDir root;
  testing::writeFiles(
      root.path(),
      {{"proc/net/route",
        std::string(kRouteHeader) +
            "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"},
       {"sys/class/net/lo/address", "00:00:00:00:00:00\n"},
       {"sys/class/net/enp1s0/address", "52:54:00:12:34:56\n"},
       {"sys/class/net/wlp2s0/address", "A4:C3:F0:01:02:03\n"},
       {"sys/class/dmi/id/product_serial", "PF2X9ZZ\n"},
       {"sys/class/dmi/id/product_name", "20S0CTO1WW\n"}});
  testing::ScopedHostRoot host(root.str());
  MachineIdentity identity = readMachineIdentity();
  EXPECT_EQ(identity.Mac, "a4:c3:f0:01:02:03");
  EXPECT_EQ(identity.Serial, "PF2X9ZZ");
  EXPECT_EQ(identity.Model, "20S0CTO1WW");

  testing::writeFile(root / "proc/net/route", kRouteHeader);
  EXPECT_EQ(readMachineIdentity().Mac, "52:54:00:12:34:56");
  testing::writeFile(root / "sys/class/net/enp1s0/address", "garbage\n");
  testing::writeFile(root / "sys/class/net/wlp2s0/address",
                     "00:00:00:00:00:00\n");
  EXPECT_EQ(readMachineIdentity().Mac, "");
}

}  // namespace
}  // namespace quav
