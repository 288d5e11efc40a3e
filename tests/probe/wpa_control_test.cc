// wpa_supplicant's answers as the Wi-Fi dialogue reads them: scan results
// from real captures (tests/fixtures/network/ATTRIBUTION.md), their flags
// as a security, names with escapes, and the list a technician is shown.
#include "probe/wpa_control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "tests/support/test_support.h"

namespace quav {
namespace {

std::string scanFixture(const std::string& name) {
  return testing::readWhole(std::string(QUAV_TEST_FIXTURES) +
                            "/network/wpa_supplicant/" + name);
}

TEST(ScanResults, ReadsEachLineOfRealCaptures) {
  struct Case {
    const char* file;
    size_t count;
    size_t index;  // the line looked at
    ScannedNetwork want;
  } cases[] = {
      {"readme-example.txt",
       3,
       2,
       {"00:09:5b:95:e0:4f", 2412, 209, "", "jkm guest"}},
      {"readme-example.txt",
       3,
       0,
       {"00:09:5b:95:e0:4e", 2412, 208, "[WPA2-PSK-CCMP]", "jkm private"}},
      {"mixed-wpa3.txt",
       4,
       0,
       {"3c:7c:3f:40:ae:f1", 2442, -11, "[WPA2-PSK+SAE-CCMP][WPS][ESS]",
        "IoT"}},
      {"rig-wpa3.txt",
       1,
       0,
       {"02:00:00:00:00:00", 2412, -30, "[WPA2-SAE-CCMP][ESS]", "QUAV Rig"}},
      {"rig-wpa2.txt",
       1,
       0,
       {"02:00:00:00:00:00", 2412, -30, "[WPA2-PSK-CCMP][ESS]", "QUAV Rig"}},
      {"open.txt",
       2,
       1,
       {"62:01:94:b3:a7:3c", 2412, -55, "[ESS]", "another_lan"}},
      {"enterprise-hidden.txt",
       5,
       0,
       {"da:c5:47:12:80:ab", 2462, -30, "[WPA2-PSK-CCMP][ESS]",
        "Redmi Note 11 Pro"}},
      {"enterprise-hidden.txt",
       5,
       4,
       {"e4:4e:2d:43:0a:a4", 2437, -61, "[WPA2-PSK-CCMP][ESS]", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " line " + std::to_string(c.index));
    std::vector<ScannedNetwork> scan = parseScanResults(scanFixture(c.file));
    ASSERT_EQ(scan.size(), c.count);
    const ScannedNetwork& got = scan[c.index];
    EXPECT_EQ(got.Bssid, c.want.Bssid);
    EXPECT_EQ(got.FrequencyMHz, c.want.FrequencyMHz);
    EXPECT_EQ(got.Signal, c.want.Signal);
    EXPECT_EQ(got.Flags, c.want.Flags);
    EXPECT_EQ(got.Ssid, c.want.Ssid);
    EXPECT_EQ(got.Hidden, c.want.Ssid.empty());
  }
}

TEST(ScanResults, SkipsLinesOfAnotherForm) {
  // A BSSID that is not one (as a page that hid the real ones shows it), a
  // line cut short, a signal that is no number, carriage returns.
  std::vector<ScannedNetwork> scan = parseScanResults(
      "bssid / frequency / signal level / flags / ssid\r\n"
      "xx:xx:xx:xx:xx:xx\t2412\t-61\t[WPA2-PSK-CCMP][ESS]\tTest1\n"
      "00:11:22:33:44:55\t2412\n"
      "00:11:22:33:44:56\t2412\tstrong\t[ESS]\tX\n"
      "00:11:22:33:44:57\t2412\t-70\t[ESS]\tKept\r\n");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0].Ssid, "Kept");
}

TEST(ScanResults, FlagsGiveTheSecurity) {
  struct Case {
    const char* flags;
    WifiSecurity want;
  } cases[] = {
      // From the captures.
      {"[WPA2-PSK-CCMP]", WifiSecurity::kWpa2},
      {"[WPA-PSK-TKIP]", WifiSecurity::kWpa2},
      {"", WifiSecurity::kOpen},
      {"[ESS]", WifiSecurity::kOpen},
      {"[WPA2-PSK-CCMP][WPS][ESS]", WifiSecurity::kWpa2},
      {"[WPA2-PSK+SAE-CCMP][WPS][ESS]", WifiSecurity::kWpa2Wpa3},
      {"[WPA2-EAP-CCMP][ESS]", WifiSecurity::kEnterprise},
      {"[WPA2-SAE-CCMP][ESS]", WifiSecurity::kWpa3},
      // wpa_supplicant's other forms: named "RSN" by newer versions, fast
      // transition, WEP, Enhanced Open.
      {"[RSN-SAE-CCMP][ESS]", WifiSecurity::kWpa3},
      {"[RSN-PSK+SAE-CCMP][ESS]", WifiSecurity::kWpa2Wpa3},
      {"[WPA2-PSK+FT/PSK-CCMP][ESS]", WifiSecurity::kWpa2},
      {"[WPA-PSK-CCMP+TKIP][WPA2-PSK-CCMP+TKIP][ESS]", WifiSecurity::kWpa2},
      {"[WEP][ESS]", WifiSecurity::kWep},
      {"[WPA2-OWE-CCMP][ESS]", WifiSecurity::kOweOnly},
      {"[WPA2-PSK-CCMP", WifiSecurity::kOpen},  // cut off: no bracket pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(securityOfFlags(c.flags), c.want);
  }
}

TEST(ScanResults, NamesAreDecodedFromTheirEscapes) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"ShopNet", "ShopNet"},
      {"Caf\\xc3\\xa9 \\\"W\\\"", "Caf\xc3\xa9 \"W\""},
      {"a\\\\b", "a\\b"},
      {"\\e[2Jgone", "\x1b[2Jgone"},
      {"tab\\there", "tab\there"},
      {"\\x00\\x00\\x00", std::string(3, '\0')},
      {"end\\", "end\\"},
      {"bad\\xZZ", "bad\\xZZ"},
      {"\\q", "\\q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeSsidText(c.text), c.want);
  }
  std::vector<ScannedNetwork> scan = parseScanResults(
      "00:11:22:33:44:55\t2412\t-50\t[ESS]\t\\x00\\x00\\x00\\x00\n");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_TRUE(scan[0].Hidden);
}

TEST(NetworkChoices, OneEntryPerNameStrongestFirstHiddenCounted) {
  int hidden = -1;
  std::vector<WifiChoice> choices =
      networkChoices(parseScanResults(scanFixture("mixed-wpa3.txt")), &hidden);
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].Ssid, "IoT");
  EXPECT_EQ(choices[0].Signal, -11);
  EXPECT_EQ(choices[0].Security, WifiSecurity::kWpa2Wpa3);
  EXPECT_EQ(choices[1].Ssid, "IoT-1");
  EXPECT_EQ(hidden, 0);

  choices = networkChoices(
      parseScanResults(scanFixture("enterprise-hidden.txt")), &hidden);
  ASSERT_EQ(choices.size(), 4u);
  EXPECT_EQ(choices[0].Ssid, "Redmi Note 11 Pro");
  EXPECT_EQ(choices[3].Security, WifiSecurity::kEnterprise);
  EXPECT_EQ(hidden, 1);
}

TEST(WifiValues, SignalPassphraseHexAndStatus) {
  for (auto [level, percent] : std::vector<std::pair<int, int>>{{-30, 100},
                                                                {-50, 100},
                                                                {-61, 78},
                                                                {-100, 0},
                                                                {INT_MIN, 0},
                                                                {-120, 0},
                                                                {0, 100},
                                                                {208, -1}}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(signalPercent(level), percent);
  }
  for (auto [text, valid] : std::vector<std::pair<std::string, bool>>{
           {"1234567", false},
           {"12345678", true},
           {std::string(63, 'a'), true},
           {std::string(64, 'a'), false},
           {"with space \" and quote", true},
           {"tab\there ok?", false},
           {"caf\xc3\xa9 au lait", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(validPassphrase(text), valid);
  }
  EXPECT_EQ(hexBytes("ab\x01\xff"), "616201ff");
  const std::string status =
      "bssid=02:00:00:00:01:00\nfreq=2412\nssid=ShopNet\nid=0\n"
      "mode=station\nwpa_state=COMPLETED\n";
  EXPECT_EQ(statusValue(status, "wpa_state"), "COMPLETED");
  EXPECT_EQ(statusValue(status, "id"), "0");
  EXPECT_EQ(statusValue(status, "ip_address"), "");
}

TEST(WpaControlInterfaces, OnlyTheStationsSockets) {
  testing::TempDir root;
  const std::string dir = root.str() + kWpaControlDir;
  testing::writeFile(dir + "/README", "not a socket");
  std::vector<int> sockets;
  for (const char* name : {"wlan1", "wlan0", "p2p-dev-wlan0", ".hidden"}) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir + "/" + name;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
              0);
    sockets.push_back(fd);
  }
  testing::ScopedHostRoot host(root.str());
  EXPECT_EQ(wpaControlInterfaces(),
            (std::vector<std::string>{"wlan0", "wlan1"}));
  for (int fd : sockets) close(fd);
  WpaControl control;
  EXPECT_TRUE(control.open("../etc"));
  EXPECT_TRUE(control.open("wlan9"));
}

}  // namespace
}  // namespace quav
