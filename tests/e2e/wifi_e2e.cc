// The Wi-Fi dialogue as a technician meets it: the program on a
// pseudo-terminal, typed to, against a peer on the control socket that
// answers as wpa_supplicant does. Joined, a wrong passphrase, an open
// network, a network that does not answer, nothing seen; the passphrase is
// never on the terminal, and goes over the socket only in its psk request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "probe/wpa_control.h"
#include "tests/e2e/e2e_support.h"

namespace quav {
namespace {

using namespace e2e;
using std::chrono::milliseconds;

constexpr char kPassphrase[] = "correct horse 42";
// What wpa_supplicant answers to SCAN_RESULTS next to a shop: the lines of
// the captures in tests/fixtures/network/wpa_supplicant/ with the names
// changed to the ones the dialogue is typed through.
constexpr char kScanResults[] =
    "bssid / frequency / signal level / flags / ssid\n"
    "3c:7c:3f:40:ae:f1\t2442\t-41\t[WPA2-PSK-CCMP][WPS][ESS]\tShopNet\n"
    "f0:2f:74:28:b6:01\t2442\t-71\t[WPA2-PSK-CCMP][WPS][ESS]\tShopNet\n"
    "62:01:94:b3:a7:3c\t2412\t-55\t[ESS]\tCafe \\e[2J\n"
    "e4:4e:2d:42:ee:60\t2412\t-61\t[WPA2-EAP-CCMP][ESS]\tCAN\n"
    "5c:a5:bc:9a:da:a5\t2412\t-80\t[WPA2-PSK+SAE-CCMP][ESS]\tFar away\n"
    "e4:4e:2d:43:0a:a4\t2437\t-61\t[WPA2-PSK-CCMP][ESS]\t\n";

// How the peer takes a SELECT_NETWORK.
enum class Peer { kRightKey, kNotThere };

// A datagram socket at HOST/run/wpa_supplicant/wlan0 that answers like
// wpa_supplicant: requests on the socket they came from, events to every
// socket that is attached.
class FakeSupplicant {
 public:
  FakeSupplicant(const std::string& host_root, Peer peer,
                 std::string scan_results)
      : peer_(peer), scan_results_(std::move(scan_results)) {
    const std::string dir = host_root + kWpaControlDir;
    testing::writeFile(dir + "/.made", "");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/wlan0";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSupplicant() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // Every request received so far.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  struct Client {
    sockaddr_un address;
    socklen_t length;
  };

  void serve() {
    char buffer[4096];
    while (running_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 50) <= 0) continue;
      Client from{};
      from.length = sizeof from.address;
      ssize_t n =
          recvfrom(fd_, buffer, sizeof buffer, 0,
                   reinterpret_cast<sockaddr*>(&from.address), &from.length);
      if (n <= 0) continue;
      std::string request(buffer, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      answer(request, from);
    }
  }

  void reply(const Client& to, const std::string& text) {
    sendto(fd_, text.data(), text.size(), 0,
           reinterpret_cast<const sockaddr*>(&to.address), to.length);
  }
  void event(const std::string& text) {
    for (const Client& client : attached_) reply(client, "<3>" + text);
  }

  void answer(const std::string& request, const Client& from) {
    if (request == "ATTACH") {
      attached_.push_back(from);
      return reply(from, "OK\n");
    }
    if (request == "DETACH") {
      std::erase_if(attached_, [&](const Client& c) {
        return c.length == from.length &&
               std::memcmp(&c.address, &from.address, c.length) == 0;
      });
      return reply(from, "OK\n");
    }
    if (request == "SCAN") {
      reply(from, "OK\n");
      event("CTRL-EVENT-SCAN-STARTED ");
      return event("CTRL-EVENT-SCAN-RESULTS ");
    }
    if (request == "SCAN_RESULTS") return reply(from, scan_results_);
    if (request == "ADD_NETWORK")
      return reply(from, std::to_string(next_id_++) + "\n");
    if (startsWith(request, "SET_NETWORK ")) {
      if (request.find(" psk ") != std::string::npos)
        psk_ = request.substr(request.find(" psk ") + 5);
      return reply(from, "OK\n");
    }
    if (startsWith(request, "SELECT_NETWORK ")) {
      const std::string id = request.substr(15);
      reply(from, "OK\n");
      if (peer_ == Peer::kNotThere) {
        for (int i = 0; i < 3; ++i) event("CTRL-EVENT-NETWORK-NOT-FOUND");
        return;
      }
      event("CTRL-EVENT-SCAN-RESULTS ");
      if (psk_.empty() || psk_ == std::string("\"") + kPassphrase + "\"")
        return event(
            "CTRL-EVENT-CONNECTED - Connection to "
            "3c:7c:3f:40:ae:f1 completed [id=" +
            id + " id_str=]");
      return event("CTRL-EVENT-SSID-TEMP-DISABLED id=" + id +
                   " ssid=\"ShopNet\" auth_failures=1 duration=10 "
                   "reason=WRONG_KEY");
    }
    if (startsWith(request, "REMOVE_NETWORK ")) {
      psk_.clear();
      return reply(from, "OK\n");
    }
    if (request == "STATUS") return reply(from, "wpa_state=SCANNING\n");
    reply(from, "UNKNOWN COMMAND\n");
  }

  Peer peer_;
  std::string scan_results_;
  int fd_ = -1;
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<Client> attached_;
  int next_id_ = 0;
  std::string psk_;
};

// The program's Wi-Fi dialogue on a pseudo-terminal of its own (its
// controlling terminal, as on the live system's console).
class WifiTerminal {
 public:
  WifiTerminal(const std::string& host_root,
               const std::vector<std::string>& args) {
    winsize size{.ws_row = 24, .ws_col = 100};
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    pid_ = forkKeptChild();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd : {0, 1, 2}) dup2(slave_, fd);
      setenv("QUAV_E2E_HOST_ROOT", host_root.c_str(), 1);
      execClient(args);
    }
    close(slave_);
    slave_ = -1;
  }
  ~WifiTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reapKeptChild(pid_);
    }
    close(master_);
  }
  // Reads until `text` shows after what was waited for before; false when
  // `limit` passes first.
  bool waitFor(const std::string& text,
               Clock::duration limit = std::chrono::seconds(60)) {
    const Clock::time_point end = Clock::now() + limit;
    while (true) {
      size_t at = transcript_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (Clock::now() > end || !readSome(end)) return false;
    }
  }
  void type(const std::string& text) {
    (void)!write(master_, text.data(), text.size());
  }
  // The exit code once the program ends (everything it wrote read).
  int finish() {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
    while (readSome(end)) {
    }
    int status = reapKeptChild(pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  const std::string& transcript() const { return transcript_; }

 private:
  bool readSome(Clock::time_point end) {
    auto left =
        std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: the program has ended
    transcript_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::string transcript_;
  size_t seen_ = 0;
};

class WifiTest : public ::testing::Test {
 protected:
  // Nothing of the passphrase reaches the terminal, and the socket gets it
  // in its psk request alone.
  void expectPassphraseKept(const WifiTerminal& terminal,
                            FakeSupplicant& peer) {
    EXPECT_EQ(terminal.transcript().find("horse"), std::string::npos)
        << terminal.transcript();
    for (const std::string& request : peer.requests()) {
      if (request.find("horse") == std::string::npos) continue;
      EXPECT_NE(request.find(" psk \""), std::string::npos) << request;
    }
  }
  testing::TempDir host_;
};

TEST_F(WifiTest, JoinsAfterAWrongPassphraseAndShowsNeitherOne) {
  FakeSupplicant peer(host_.str(), Peer::kRightKey, kScanResults);
  WifiTerminal terminal(host_.str(), {"--wifi"});
  ASSERT_TRUE(terminal.waitFor("strongest first:")) << terminal.transcript();
  // One line per name, the strongest first; a name's escapes shown as
  // text; the hidden network counted, not listed.
  ASSERT_TRUE(terminal.waitFor("Type a network's number"))
      << terminal.transcript();
  const std::string& seen = terminal.transcript();
  size_t shop = seen.find("ShopNet"), cafe = seen.find("Cafe \\x1b[2J");
  ASSERT_NE(shop, std::string::npos);
  ASSERT_NE(cafe, std::string::npos) << seen;
  EXPECT_LT(shop, cafe);
  EXPECT_EQ(seen.find("ShopNet", shop + 1), std::string::npos);
  EXPECT_EQ(seen.find('\x1b'), std::string::npos);
  EXPECT_NE(seen.find("WPA-Enterprise (not supported here)"),
            std::string::npos);
  EXPECT_NE(seen.find("WPA2/WPA3"), std::string::npos);
  EXPECT_NE(seen.find("1 that hide their name"), std::string::npos);

  terminal.type("1\n");
  ASSERT_TRUE(terminal.waitFor("Passphrase for ShopNet"));
  terminal.type("wrong horse 1\n");
  ASSERT_TRUE(terminal.waitFor("Wrong passphrase for ShopNet."))
      << terminal.transcript();
  ASSERT_TRUE(terminal.waitFor("Passphrase for ShopNet"));
  terminal.type("short\n");
  ASSERT_TRUE(terminal.waitFor("that one had 5"));
  ASSERT_TRUE(terminal.waitFor("Passphrase for ShopNet"));
  terminal.type(std::string(kPassphrase) + "\n");
  ASSERT_TRUE(terminal.waitFor("Joined ShopNet.")) << terminal.transcript();
  EXPECT_EQ(terminal.finish(), 0);
  expectPassphraseKept(terminal, peer);

  // The name went in hexadecimal; the failed network was removed; the
  // one joined was set up for WPA2 and selected.
  std::vector<std::string> requests = peer.requests();
  auto sent = [&](const std::string& text) {
    return std::find(requests.begin(), requests.end(), text) != requests.end();
  };
  EXPECT_TRUE(sent("SET_NETWORK 0 ssid " + hexBytes("ShopNet")));
  EXPECT_TRUE(sent("REMOVE_NETWORK 0"));
  EXPECT_TRUE(sent("SET_NETWORK 1 key_mgmt WPA-PSK"));
  EXPECT_TRUE(sent("SELECT_NETWORK 1"));
  EXPECT_FALSE(sent("REMOVE_NETWORK 1"));
}

TEST_F(WifiTest, OpenNetworkNeedsNoPassphrase) {
  FakeSupplicant peer(host_.str(), Peer::kRightKey, kScanResults);
  WifiTerminal terminal(host_.str(), {"--wifi"});
  ASSERT_TRUE(terminal.waitFor("Type a network's number"));
  terminal.type("2\n");
  ASSERT_TRUE(terminal.waitFor("Joined Cafe \\x1b[2J."))
      << terminal.transcript();
  EXPECT_EQ(terminal.finish(), 0);
  EXPECT_EQ(terminal.transcript().find("Passphrase"), std::string::npos);
  std::vector<std::string> requests = peer.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      "SET_NETWORK 0 key_mgmt NONE"),
            requests.end());
}

TEST_F(WifiTest, ANetworkThatDoesNotAnswerLeadsBackToTheList) {
  FakeSupplicant peer(host_.str(), Peer::kNotThere, kScanResults);
  WifiTerminal terminal(host_.str(), {"--wifi"});
  ASSERT_TRUE(terminal.waitFor("Type a network's number"));
  terminal.type("3\n");  // WPA-Enterprise: said so, the question again
  ASSERT_TRUE(terminal.waitFor("asks for a user name"));
  terminal.type("1\n");
  ASSERT_TRUE(terminal.waitFor("Passphrase for ShopNet"));
  terminal.type(std::string(kPassphrase) + "\n");
  ASSERT_TRUE(terminal.waitFor("ShopNet did not answer."))
      << terminal.transcript();
  ASSERT_TRUE(terminal.waitFor("strongest first:"));
  ASSERT_TRUE(terminal.waitFor("Type a network's number"));
  terminal.type("q\n");
  ASSERT_TRUE(terminal.waitFor("Left without joining a Wi-Fi network."));
  EXPECT_EQ(terminal.finish(), 1);
  expectPassphraseKept(terminal, peer);
}

TEST_F(WifiTest, NothingSeenThenLeft) {
  FakeSupplicant peer(host_.str(), Peer::kRightKey,
                      "bssid / frequency / signal level / flags / ssid\n");
  WifiTerminal terminal(host_.str(), {"--wifi"});
  ASSERT_TRUE(terminal.waitFor("No Wi-Fi network seen."));
  ASSERT_TRUE(terminal.waitFor("Type r to look again, or q to leave: "));
  terminal.type("r\n");
  ASSERT_TRUE(terminal.waitFor("No Wi-Fi network seen."));
  ASSERT_TRUE(terminal.waitFor("q to leave: "));
  terminal.type("q\n");
  EXPECT_EQ(terminal.finish(), 1);
}

TEST_F(WifiTest, NoAdapterAndTheEndOfInput) {
  {
    WifiTerminal terminal(host_.str(), {"--wifi"});
    ASSERT_TRUE(terminal.waitFor("no Wi-Fi adapter ready"));
    EXPECT_EQ(terminal.finish(), 1);
  }
  FakeSupplicant peer(host_.str(), Peer::kRightKey, kScanResults);
  WifiTerminal terminal(host_.str(), {"--wifi"});
  ASSERT_TRUE(terminal.waitFor("Type a network's number"));
  terminal.type("\x04");  // Ctrl-D: the end of input
  EXPECT_EQ(terminal.finish(), 1);
}

// A shop's network at boot: named on the command line, the passphrase on
// standard input, nothing asked and nothing of the passphrase shown.
TEST_F(WifiTest, JoinsANamedNetworkWithThePassphraseFromStandardInput) {
  FakeSupplicant peer(host_.str(), Peer::kRightKey, kScanResults);
  testing::ScopedEnv root("QUAV_E2E_HOST_ROOT", host_.str().c_str());
  struct Case {
    const char* name;
    std::string input;
    int exit_code;
    const char* line;
  } cases[] = {
      {"ShopNet", std::string(kPassphrase) + "\n", 0, "Joined ShopNet."},
      {"ShopNet", "wrong horse 2\n", 1, "Wrong passphrase for ShopNet."},
      {"ShopNet", "", 1, "ShopNet needs a passphrase"},
      {"Elsewhere", std::string(kPassphrase) + "\n", 1,
       "No Wi-Fi adapter here sees Elsewhere."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::TempDir scratch;
    testing::writeFile(scratch / "input", c.input);
    CommandResult run =
        runCommand(std::chrono::seconds(120), "/bin/sh",
                   {"-c", "exec \"$0\" --wifi --join \"$1\" <\"$2\"",
                    QUAV_E2E_CLIENT, c.name, (scratch / "input").string()});
    EXPECT_EQ(run.ExitCode, c.exit_code) << run.Stdout << run.Stderr;
    EXPECT_NE(run.Stdout.find(c.line), std::string::npos) << run.Stdout;
    EXPECT_EQ((run.Stdout + run.Stderr).find("horse"), std::string::npos);
  }
}

}  // namespace
}  // namespace quav
