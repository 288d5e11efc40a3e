/*
 * Checks how network interfaces are listed and how a host name is looked up. Hand-made address
 * lists go through interfacesFromList, so grouping and prefix notation are tested without
 * depending on the machine's network; the real list gets just one loose check. Lookups are tested
 * with numeric addresses, which need no name server, and with lambdas passed in as the resolver.
 * One of those lambdas hangs on purpose, to show that a stop request ends the wait while the
 * lookup itself is still running.
 */
#include "probe/network_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quav {
namespace {

// Socket addresses built from text, kept alive for the list that uses them.
class Addresses {
 public:
  sockaddr* v4(const char* text) {
    sockaddr_in& in = v4_.emplace_back();
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return reinterpret_cast<sockaddr*>(&in);
  }
  sockaddr* v6(const char* text) {
    sockaddr_in6& in6 = v6_.emplace_back();
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    return reinterpret_cast<sockaddr*>(&in6);
  }
  // An address that is neither IPv4 nor IPv6, as getifaddrs() reports for the link layer. Only the
  // family is set, so nothing beyond it may be relied on.
  sockaddr* link() {
    sockaddr& other = other_.emplace_back();
    other.sa_family = AF_PACKET;
    return &other;
  }

 private:
  // Growing a deque at its end leaves the existing elements in place, so pointers handed out
  // earlier stay valid; a vector could move them.
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
  std::deque<sockaddr> other_;
};

TEST(PrefixNotation, Forms) {
  Addresses a;
  struct Case {
    sockaddr* address;
    sockaddr* mask;
    const char* want;
  } cases[] = {
      {a.v4("192.168.1.20"), a.v4("255.255.255.0"), "192.168.1.20/24"},
      {a.v4("10.0.0.5"), a.v4("255.0.0.0"), "10.0.0.5/8"},
      {a.v4("10.0.0.5"), nullptr, "10.0.0.5/32"},
      {a.v6("fe80::1"), a.v6("ffff:ffff:ffff:ffff::"), "fe80::1/64"},
      {a.v6("2001:db8::7"), a.v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
       "2001:db8::7/128"},
      {a.v6("::1"), a.v4("255.0.0.0"), "::1/128"},
      {a.link(), nullptr, ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prefixNotation(c.address, c.mask), c.want);
}

TEST(InterfacesFromList, GroupsByNameInFirstOrder) {
  Addresses a;
  char lo[] = "lo", eth0[] = "eth0", wlan0[] = "wlan0", empty[] = "";
  // The entries of one interface are spread over the list, as the system may return them. wlan0
  // has no address at all but must still appear, while the entries with a null or empty name must
  // be dropped although they carry an address.
  std::vector<ifaddrs> list = {
      {nullptr, lo, IFF_UP | IFF_LOOPBACK, a.link(), nullptr, {}, nullptr},
      {nullptr, eth0, IFF_UP, a.link(), nullptr, {}, nullptr},
      {nullptr, wlan0, 0, nullptr, nullptr, {}, nullptr},
      {nullptr, nullptr, 0, a.v4("1.2.3.4"), nullptr, {}, nullptr},
      {nullptr, empty, 0, a.v4("1.2.3.5"), nullptr, {}, nullptr},
      {nullptr,
       lo,
       IFF_UP | IFF_LOOPBACK,
       a.v4("127.0.0.1"),
       a.v4("255.0.0.0"),
       {},
       nullptr},
      {nullptr, eth0, IFF_UP, a.v4("10.0.0.5"), a.v4("255.0.0.0"), {}, nullptr},
      {nullptr,
       eth0,
       IFF_UP,
       a.v6("fe80::1"),
       a.v6("ffff:ffff:ffff:ffff::"),
       {},
       nullptr},
  };
  // Linked only after the vector is complete, since its elements must not move once they point at
  // each other. The last entry keeps its null ifa_next, which ends the list.
  for (size_t i = 0; i + 1 < list.size(); ++i) list[i].ifa_next = &list[i + 1];

  std::vector<NetworkInterface> got = interfacesFromList(list.data());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "lo");
  EXPECT_TRUE(got[0].Loopback);
  EXPECT_EQ(got[0].Addresses, std::vector<std::string>{"127.0.0.1/8"});
  EXPECT_EQ(got[1].Name, "eth0");
  EXPECT_FALSE(got[1].Loopback);
  EXPECT_EQ(got[1].Addresses,
            (std::vector<std::string>{"10.0.0.5/8", "fe80::1/64"}));
  EXPECT_EQ(got[2].Name, "wlan0");
  EXPECT_TRUE(got[2].Addresses.empty());
  EXPECT_TRUE(interfacesFromList(nullptr).empty());
}

TEST(ListNetworkInterfaces, NamesAreNeverEmpty) {
  // An empty list passes too, so the test also holds where no interface is visible.
  for (const NetworkInterface& interface : listNetworkInterfaces())
    EXPECT_FALSE(interface.Name.empty());
}

TEST(ResolveHost, NumericAddressesAndEmptyName) {
  EXPECT_FALSE(resolveHost("127.0.0.1"));
  EXPECT_FALSE(resolveHost("::1"));
  EXPECT_EQ(resolveHost("").message, "lookup : no host name");
}

// A resolver that hangs (a dead DNS server) must not hold a stopped run.
TEST(ResolveHostUnlessStopped, ReturnsTheLookupOrStopsWaiting) {
  // An empty Error counts as success, so "known" resolves and other names fail.
  auto answer = [](const std::string& host) {
    return host == "known" ? Error{}
                           : Error{"lookup " + host + ": no such host"};
  };
  StopFlag stop;
  EXPECT_FALSE(resolveHostUnlessStopped("known", &stop, answer));
  EXPECT_EQ(resolveHostUnlessStopped("x", &stop, answer).message,
            "lookup x: no such host");
  // Without a stop flag the call must still deliver the answer.
  EXPECT_FALSE(resolveHostUnlessStopped("known", nullptr, answer));

  // The abandoned lookup can outlive this test's local variables, so the lambda holds a share of
  // the flag instead of a reference to it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto hang = [release](const std::string&) {
    while (!release->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Error{};
  };
  // The delay lets the call below start waiting first, so the request has to interrupt a wait
  // already under way.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request(SIGINT);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveHostUnlessStopped("slow", &stop, hang).message,
            "lookup slow: stopped");
  // The flag that ends the lookup is still false here, so a return at all means the wait was given
  // up. The bound leaves ample room beyond the 100 ms delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  stopper.join();
  release->store(true);  // lets the abandoned lookup end
}

}  // namespace
}  // namespace quav
