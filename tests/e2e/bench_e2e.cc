// The bench server on a network of the test's own: a network namespace with
// an interface b0 (10.9.0.1/24) whose veth peer r0 (10.9.0.2/24) sits in a
// second namespace, the shop's router. The bench is started from the same
// program (quav-e2e-client) as the PCs' runs, with real dnsmasq; PCs are
// curl, raw sockets and the client's own --bench-hello and --bench runs on
// a fixture host. Skipped without root, namespaces, ip or dnsmasq.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "probe/dhcp_probe.h"
#include "probe/host.h"
#include "tests/e2e/e2e_support.h"

namespace quav {
namespace {

using namespace e2e;
using std::chrono::milliseconds;

constexpr char kBenchAddress[] = "10.9.0.1";
constexpr char kPcMac[] = "52:54:00:12:34:56";

std::string toolPath(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0)
      return std::string(dir) + name;
  return "";
}

// In a forked child: joins the network namespace `ns_fd` (-1: stays),
// puts `out_fd` on standard output and `err_fd` on standard error (-1:
// leaves them) and becomes `args` (a full path first).
[[noreturn]] void execIn(int ns_fd, const std::vector<std::string>& args,
                         int out_fd, int err_fd) {
  if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (err_fd >= 0) dup2(err_fd, 2);
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Runs `args` in the network namespace `ns_fd` (-1: this thread's) and
// waits for it; its exit code.
int runIn(int ns_fd, const std::vector<std::string>& args) {
  pid_t pid = forkKeptChild();
  if (pid == 0) execIn(ns_fd, args, open("/dev/null", O_WRONLY), -1);
  int status = reapKeptChild(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool interfaceRunning(const char* name) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  bool running = ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                 (request.ifr_flags & IFF_RUNNING);
  close(sock);
  return running;
}

// The calling thread (and what it starts) in the bench's network until
// destroyed; the router's namespace beside it.
class BenchNetwork {
 public:
  BenchNetwork() {
    ip_ = toolPath("ip");
    if (geteuid() != 0 || ip_.empty() || toolPath("dnsmasq").empty()) {
      skip_ = "needs root, ip and dnsmasq";
      return;
    }
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
      skip_ = "no network namespaces here";
      return;
    }
    entered_ = true;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    router_ = forkKeptChild();
    if (router_ == 0) {
      char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 'n';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    router_ns_ = open(("/proc/" + std::to_string(router_) + "/ns/net").c_str(),
                      O_RDONLY | O_CLOEXEC);
    const std::string peer_ns = std::to_string(router_);
    bool made =
        ok == 'y' && router_ns_ >= 0 &&
        runIn(-1, {ip_, "link", "set", "lo", "up"}) == 0 &&
        runIn(-1, {ip_, "link", "add", "b0", "type", "veth", "peer", "name",
                   "r0", "netns", peer_ns}) == 0 &&
        runIn(-1, {ip_, "addr", "add", "10.9.0.1/24", "dev", "b0"}) == 0 &&
        runIn(-1, {ip_, "link", "set", "b0", "up"}) == 0 &&
        runIn(router_ns_, {ip_, "link", "set", "lo", "up"}) == 0 &&
        runIn(router_ns_, {ip_, "addr", "add", "10.9.0.2/24", "dev", "r0"}) ==
            0 &&
        runIn(router_ns_, {ip_, "link", "set", "r0", "up"}) == 0;
    if (!made) {
      skip_ = "cannot set up a veth pair";
      return;
    }
    for (int i = 0; i < 500 && !interfaceRunning("b0"); ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }
  ~BenchNetwork() {
    if (router_dnsmasq_ > 0) {
      kill(router_dnsmasq_, SIGTERM);
      reapKeptChild(router_dnsmasq_);
    }
    if (router_ > 0) {
      kill(router_, SIGKILL);
      reapKeptChild(router_);
    }
    if (router_ns_ >= 0) close(router_ns_);
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  const std::string& skip() const { return skip_; }
  int routerNamespace() const { return router_ns_; }

  // Starts dnsmasq on the router's side with `options` (after the ones
  // that keep it to r0 and off DNS) and waits until it listens.
  bool startRouterDnsmasq(const std::vector<std::string>& options) {
    std::vector<std::string> args = {
        toolPath("dnsmasq"), "--keep-in-foreground", "--conf-file=/dev/null",
        "--port=0",          "--interface=r0",       "--bind-interfaces",
        "--leasefile-ro",    "--log-facility=-",     "--pid-file="};
    args.insert(args.end(), options.begin(), options.end());
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    router_dnsmasq_ = forkKeptChild();
    if (router_dnsmasq_ == 0) execIn(router_ns_, args, -1, ready[1]);
    close(ready[1]);
    // dnsmasq says where its DHCP sockets are bound once they are.
    std::string said;
    char buffer[512];
    pollfd p{.fd = ready[0], .events = POLLIN, .revents = 0};
    while (said.find("bound exclusively") == std::string::npos &&
           poll(&p, 1, 10000) > 0) {
      ssize_t n = read(ready[0], buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<size_t>(n));
    }
    close(ready[0]);
    const bool bound = said.find("bound exclusively") != std::string::npos;
    if (!bound)
      ADD_FAILURE() << "dnsmasq as the router did not start: " << said;
    return bound;
  }

 private:
  std::string ip_, skip_;
  int home_ = -1, router_ns_ = -1;
  bool entered_ = false;
  pid_t router_ = -1, router_dnsmasq_ = -1;
};

// The bench server as a child: its screen read as it comes, words typed at
// it through a pipe.
class BenchProcess {
 public:
  explicit BenchProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = forkKeptChild();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execClient(args);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~BenchProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reapKeptChild(pid_);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  void type(const std::string& line) {
    std::string text = line + "\n";
    (void)!write(in_, text.data(), text.size());
  }
  // Reads until the screen holds `text` after what was waited for last.
  bool waitFor(const std::string& text,
               milliseconds limit = milliseconds(30000)) {
    const Clock::time_point end = Clock::now() + limit;
    for (;;) {
      size_t at = screen_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen_.append(buffer, static_cast<size_t>(n));
    }
  }
  int finish() {
    while (waitFor("\x01never\x01", milliseconds(60000))) {
    }
    int status = reapKeptChild(pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  const std::string& screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

// A raw client: sends `request` and reads until the peer closes or
// `limit` passes.
std::string rawExchange(int port, const std::string& request,
                        milliseconds limit = milliseconds(10000)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<uint16_t>(port)),
                 .sin_addr = {},
                 .sin_zero = {}};
  inet_pton(AF_INET, kBenchAddress, &to.sin_addr);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const Clock::time_point end = Clock::now() + limit;
    char buffer[65536];
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    while (Clock::now() < end && poll(&p, 1, 200) >= 0) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

class BenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network_.skip().empty()) GTEST_SKIP() << network_.skip();
    testing::writeFiles(files_.path(),
                        {{"tftp/bootx64.efi", "first stage\n"},
                         {"http/boot/initrd.img", "initrd\n"},
                         {"dnsmasq.conf.in",
                          "dhcp-range=@SUBNET@,proxy,@NETMASK@\n"
                          "enable-tftp\ntftp-root=@TFTP_ROOT@\n"
                          "pxe-service=x86-64_EFI,\"QUAV\",bootx64.efi\n"
                          "dhcp-option=tag:x,66,@ADDRESS@\n"}});
    // dnsmasq serves TFTP as nobody.
    fs::permissions(files_.path(),
                    fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    kernel_.resize(3 << 20);
    for (size_t i = 0; i < kernel_.size(); ++i)
      kernel_[i] = static_cast<char>((i * 7919) >> 5);
    testing::writeFile(files_ / "http/boot/vmlinuz", kernel_);
    testing::writeFiles(
        host_.path(),
        {{"proc/net/route",
          "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric"
          "\tMask\n"
          "enp1s0\t00000000\t0200090A\t0003\t0\t0\t0\t00000000\n"},
         {"sys/class/net/enp1s0/address", std::string(kPcMac) + "\n"},
         {"sys/class/dmi/id/product_serial", "PF2X 9/ZZ\n"},
         {"sys/class/dmi/id/product_name", "ThinkPad T14\n"}});
    server_ = std::make_unique<ReferenceServer>(data_.str());
    ASSERT_GT(server_->port(), 0);
  }

  // Starts the bench on b0 and reads its port off the screen.
  std::unique_ptr<BenchProcess> startBench(
      std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--bench-server", "--interface", "b0",
                                     "--files",        files_.str(),  "--keep",
                                     keep_.str(),      "--port",      "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto bench = std::make_unique<BenchProcess>(args);
    if (!bench->waitFor("(http://10.9.0.1:")) return bench;
    size_t at = bench->screen().rfind("(http://10.9.0.1:") + 17;
    port_ = std::atoi(bench->screen().c_str() + at);
    return bench;
  }
  std::string url() const {
    return "http://" + std::string(kBenchAddress) + ":" + std::to_string(port_);
  }
  CommandResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sS", "--noproxy", "*", "--max-time",
                                    "60"};
    all.insert(all.end(), args.begin(), args.end());
    return runCommand(seconds(90), "/usr/bin/curl", all);
  }
  void addSession(const std::string& code, bool reject_uploads) {
    testing::writeFile(
        data_ / ("sessions/" + code + ".json"),
        nlohmann::json{
            {"scan_type", "gpu"},
            {"customer_name", "Ann"},
            {"config", {{"display_name", "GPU check"}}},
            {"reference_server", {{"reject_uploads", reject_uploads}}}}
            .dump());
  }

  BenchNetwork network_;
  testing::TempDir files_, keep_, host_, data_, out_, run_;
  std::string kernel_;
  std::unique_ptr<ReferenceServer> server_;
  int port_ = 0;
};

TEST_F(BenchTest, ServesBootFilesToCurlAndGrubAndNothingElse) {
  ASSERT_EQ(symlink("/etc/passwd", (files_ / "http/boot/passwd").c_str()), 0);
  testing::ScopedEnv tmp("TMPDIR", run_.str().c_str());
  auto bench = startBench();
  ASSERT_GT(port_, 0) << bench->screen();

  testing::TempDir got;
  CommandResult download =
      curl({"-o", (got / "vmlinuz").string(), url() + "/boot/vmlinuz"});
  ASSERT_EQ(download.ExitCode, 0) << download.Stderr;
  EXPECT_EQ(testing::readWhole(got / "vmlinuz"), kernel_);

  // What GRUB 2.06's http module sends: two files on one connection.
  const std::string grub =
      "GET /boot/initrd.img HTTP/1.1\r\nHost: 10.9.0.1\r\n"
      "User-Agent: GRUB 2.06\r\n\r\n";
  std::string two = rawExchange(port_, grub + grub, milliseconds(3000));
  size_t first = two.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(first, std::string::npos) << two;
  EXPECT_NE(two.find("HTTP/1.1 200 OK\r\n", first + 1), std::string::npos)
      << two;
  EXPECT_NE(two.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_NE(two.find("\r\n\r\ninitrd\n"), std::string::npos);

  std::string head = rawExchange(port_, "HEAD /boot/vmlinuz HTTP/1.0\r\n\r\n",
                                 milliseconds(3000));
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kernel_.size())),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << "HEAD sent a body";

  struct {
    const char* request;
    const char* status;
  } refused[] = {
      {"GET /../dnsmasq.conf.in HTTP/1.0\r\n\r\n", "404"},
      {"GET /boot/%2e%2e/%2e%2e/dnsmasq.conf.in HTTP/1.0\r\n\r\n", "404"},
      {"GET /boot/passwd HTTP/1.0\r\n\r\n", "404"},
      {"GET /boot/ HTTP/1.0\r\n\r\n", "404"},
      {"GET /boot HTTP/1.0\r\n\r\n", "404"},
      {"DELETE /boot/vmlinuz HTTP/1.0\r\n\r\n", "405"},
      {"GET /boot/vmlinuz HTTP/1.1\r\n\r\n", "400"},
      {"GET /boot/vmlinuz HTTP/2.0\r\nHost: x\r\n\r\n", "505"},
      {"POST /api/machine HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "501"},
      // The API: form, size and ids.
      {"GET /api/machine HTTP/1.0\r\n\r\n", "405"},
      {"POST /api/machines HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", "404"},
      {"POST /api/machine HTTP/1.0\r\n\r\n", "400"},
      {"POST /api/machine HTTP/1.0\r\nContent-Length: 3\r\n\r\n{\"m", "400"},
      {"POST /api/machine HTTP/1.0\r\nContent-Length: 65537\r\n\r\n{", "413"},
      {"POST /api/machine/0123/status HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}",
       "404"},
      {"PUT /api/machine/0123/reports/quav-offline-20270103-224500/"
       "run-log.txt HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
       "404"},
      {"PUT /api/machine/0123/reports/x HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
       "404"},
  };
  for (const auto& c : refused) {
    std::string answer = rawExchange(port_, c.request, milliseconds(3000));
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status)
        << c.request << "\n"
        << answer;
  }
  // A machine's reports: a known id, a run folder's name, a report's name,
  // at most 64 MiB.
  CommandResult hello =
      curl({"-X", "POST", "-d", R"({"mac":"52:54:00:00:00:09"})",
            url() + "/api/machine"});
  std::string id =
      nlohmann::json::parse(hello.Stdout, nullptr, false).value("id", "");
  ASSERT_EQ(id.size(), 32u) << hello.Stdout;
  const std::string reports = "/api/machine/" + id + "/reports/";
  struct {
    std::string target, length;
    const char* status;
  } puts[] = {
      {"quav-offline-20270103-224500/run-log.txt", "5", "201"},
      {"quav-offline-20270103-224500/notes.txt", "5", "400"},
      {"quav-offline-20270103-224500/.hidden", "5", "400"},
      {"quav-offline-20270103-224500/%2e%2e", "5", "404"},
      {"../run-log.txt", "5", "404"},
      {"quav-AB12C/run-log.txt", "5", "400"},
      {"quav-offline-20270103-224500/raw-data.json", "67108865", "413"},
  };
  for (const auto& c : puts) {
    std::string answer = rawExchange(
        port_,
        "PUT " + reports + c.target +
            " HTTP/1.0\r\nContent-Length: " + c.length + "\r\n\r\nhello",
        milliseconds(3000));
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status)
        << c.target << "\n"
        << answer;
  }
  EXPECT_EQ(testing::readWhole(keep_ / "52-54-00-00-00-09" /
                               "quav-offline-20270103-224500/run-log.txt"),
            "hello");
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(keep_.path()),
                          fs::recursive_directory_iterator()),
            3)  // the machine's folder, the run's and the report
      << "only the good report was kept";
  bench->type("quit");
  EXPECT_EQ(bench->finish(), 0) << bench->screen();
  for (const auto& entry : fs::directory_iterator(run_.path()))
    if (entry.path().filename().string().rfind("quav-bench.", 0) == 0)
      ADD_FAILURE() << "left behind: " << entry.path();
}

// Ten PCs fetch the kernel at once while another connection reads nothing:
// all ten finish, none waits for another.
TEST_F(BenchTest, TenDownloadsAtOnceBesideAStalledReader) {
  testing::ScopedEnv tmp("TMPDIR", run_.str().c_str());
  auto bench = startBench();
  ASSERT_GT(port_, 0) << bench->screen();
  // The stalled PC: asks for the kernel and never reads the answer.
  int stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<uint16_t>(port_)),
                 .sin_addr = {},
                 .sin_zero = {}};
  inet_pton(AF_INET, kBenchAddress, &to.sin_addr);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string ask = "GET /boot/vmlinuz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(stalled, ask.data(), ask.size(), 0),
            static_cast<ssize_t>(ask.size()));

  testing::TempDir got;
  std::vector<std::thread> pcs;
  std::atomic<int> whole{0};
  for (int i = 0; i < 10; ++i)
    pcs.emplace_back([&, i] {
      std::string file = (got / ("k" + std::to_string(i))).string();
      CommandResult r = curl({"-o", file, url() + "/boot/vmlinuz"});
      if (r.ExitCode == 0 && testing::readWhole(file) == kernel_) ++whole;
    });
  for (std::thread& pc : pcs) pc.join();
  EXPECT_EQ(whole.load(), 10);
  close(stalled);
  bench->type("quit");
  EXPECT_EQ(bench->finish(), 0);
}

// A PC with a code in the bench's table gets it; its offline run and a
// session run whose upload the server refuses both leave their reports on
// the bench, and "upload" sends the session's run, once; a second PC's
// offline run goes to the session of the code the bench gave it.
TEST_F(BenchTest, CodesReportsKeptAndSentLater) {
  testing::writeFile(keep_ / "codes.txt",
                     "# the bench's table\n52-54-00-12-34-56 bk1ab\n\n"
                     "OTHERSERIAL ZZ9ZZ\n");
  addSession("BK1AB", true);
  ClientEnvironment environment(server_->port(), data_, host_);
  testing::ScopedEnv tmp("TMPDIR", run_.str().c_str());
  auto bench = startBench({"--codes", (keep_ / "codes.txt").string()});
  ASSERT_GT(port_, 0) << bench->screen();

  for (int i = 0; i < 2; ++i) {
    CommandResult hello =
        runCommand(seconds(60), QUAV_E2E_CLIENT, {"--bench-hello", url()});
    EXPECT_EQ(hello.ExitCode, 0) << hello.Stderr;
    EXPECT_EQ(hello.Stdout, "BK1AB");
  }
  EXPECT_TRUE(bench->waitFor("52:54:00:12:34:56  PF2X 9/ZZ"))
      << bench->screen();

  CommandResult offline =
      runCommand(seconds(240), QUAV_E2E_CLIENT,
                 {"--offline", "--mode", "gpu", "--output",
                  (out_ / "offline").string(), "--bench", url()});
  EXPECT_NE(offline.ExitCode, 1) << offline.Stderr;
  CommandResult session = runCommand(seconds(240), QUAV_E2E_CLIENT,
                                     {"--output", (out_ / "session").string(),
                                      "--code", "BK1AB", "--bench", url()});
  EXPECT_EQ(session.ExitCode, 3) << session.Stdout << session.Stderr;

  const fs::path machine = keep_ / "52-54-00-12-34-56_PF2X_9_ZZ";
  std::vector<std::string> runs;
  for (const auto& entry : fs::directory_iterator(machine))
    runs.push_back(entry.path().filename().string());
  std::sort(runs.begin(), runs.end());
  ASSERT_EQ(runs.size(), 2u) << bench->screen();
  EXPECT_EQ(runs[0].substr(0, 11), "quav-BK1AB-");
  EXPECT_EQ(runs[1].substr(0, 13), "quav-offline-");
  for (const char* file : {"raw-data.json", "test-results.html",
                           "system-info.html", "run-log.txt"})
    for (const std::string& run : runs)
      EXPECT_TRUE(fs::is_regular_file(machine / run / file))
          << run << "/" << file;
  EXPECT_EQ(testing::readWhole(machine / runs[1] / "raw-data.json"),
            testing::readWhole(out_ / "offline/raw-data.json"));
  EXPECT_TRUE(bench->waitFor("BK1AB  Upload failed")) << bench->screen();

  // A second PC, whose serial has a code, runs offline only: that run goes
  // to its session; the first PC's offline run stays, beside its session's.
  testing::writeFiles(host_.path(),
                      {{"sys/class/net/enp1s0/address", "52:54:00:12:34:57\n"},
                       {"sys/class/dmi/id/product_serial", "OTHERSERIAL\n"}});
  CommandResult second =
      runCommand(seconds(240), QUAV_E2E_CLIENT,
                 {"--offline", "--mode", "gpu", "--output",
                  (out_ / "second").string(), "--bench", url()});
  EXPECT_NE(second.ExitCode, 1) << second.Stderr;
  EXPECT_TRUE(bench->waitFor("52:54:00:12:34:57  OTHERSERIAL"))
      << bench->screen();
  addSession("BK1AB", false);
  addSession("ZZ9ZZ", false);
  bench->type("upload");
  EXPECT_TRUE(bench->waitFor("Upload: 2 of 2 kept runs sent"))
      << bench->screen();
  EXPECT_EQ(testing::readWhole(data_ / "received/BK1AB/reports/raw-data.json"),
            testing::readWhole(machine / runs[0] / "raw-data.json"));
  EXPECT_EQ(testing::readWhole(data_ / "received/ZZ9ZZ/reports/raw-data.json"),
            testing::readWhole(out_ / "second/raw-data.json"));
  bench->type("upload");
  EXPECT_TRUE(bench->waitFor("acknowledged already")) << bench->screen();
  bench->type("add 52:54:00:aa:bb:cc ZZ9ZZ");
  EXPECT_TRUE(
      bench->waitFor("Not added: code ZZ9ZZ was given to a machine already"))
      << bench->screen();
  bench->type("quit");
  EXPECT_EQ(bench->finish(), 0);
}

// A bench that cannot be reached costs the run nothing but a line.
TEST_F(BenchTest, AnUnreachableBenchIsALineNotAFailure) {
  ClientEnvironment environment(server_->port(), data_, host_);
  CommandResult hello = runCommand(seconds(60), QUAV_E2E_CLIENT,
                                   {"--bench-hello", "http://10.9.0.1:9"});
  EXPECT_EQ(hello.ExitCode, 1);
  EXPECT_NE(hello.Stderr.find("Bench server not reached"), std::string::npos);
  CommandResult offline =
      runCommand(seconds(240), QUAV_E2E_CLIENT,
                 {"--offline", "--mode", "gpu", "--output", out_.str(),
                  "--bench", "http://10.9.0.1:9"});
  // The fixture host's run ends with a WARNING: exit code 0 as without
  // a bench (and runCommand keeps no standard error then).
  EXPECT_EQ(offline.ExitCode, 0) << offline.Stderr;
  EXPECT_NE(testing::readWhole(out_ / "run-log.txt")
                .find("Bench server: POST http://10.9.0.1:9/api/machine: "),
            std::string::npos);
  EXPECT_TRUE(fs::exists(out_ / "raw-data.json"));
}

// Another boot server on the network: the bench refuses and says why; a
// router that only gives addresses is no reason.
TEST_F(BenchTest, RefusesBesideAnotherBootServerNotBesideARouter) {
  testing::ScopedEnv tmp("TMPDIR", run_.str().c_str());
  ASSERT_TRUE(network_.startRouterDnsmasq(
      {"--dhcp-range=10.9.0.0,proxy,255.255.255.0",
       "--pxe-service=x86-64_EFI,Other,other.efi"}));
  auto refused = startBench();
  EXPECT_EQ(refused->finish(), 1);
  EXPECT_NE(refused->screen().find(
                "Bench server not started: another server already answers PCs "
                "booting from the network on b0: 10.9.0.2 (proxy-DHCP)"),
            std::string::npos)
      << refused->screen();
}

// A PC on the router's side asking to boot gets the bench's proxy offer
// and the first stage by TFTP.
TEST_F(BenchTest, AnswersBootRequestsOnItsInterface) {
  testing::ScopedEnv tmp("TMPDIR", run_.str().c_str());
  auto bench = startBench();
  ASSERT_GT(port_, 0) << bench->screen();
  Result<std::vector<DhcpOffer>> offers;
  // As a PC's firmware does, it asks again until dnsmasq is up.
  std::thread pc([&] {
    if (setns(network_.routerNamespace(), CLONE_NEWNET) != 0) return;
    for (int i = 0; i < 10 && (offers.error || offers.value.empty()); ++i)
      offers = probeDhcpOffers("r0", std::chrono::seconds(2));
  });
  pc.join();
  ASSERT_FALSE(offers.error) << offers.error.message;
  ASSERT_EQ(offers.value.size(), 1u) << bench->screen();
  EXPECT_EQ(offers.value[0].Server, kBenchAddress);
  EXPECT_EQ(offers.value[0].VendorClass, "PXEClient");
  EXPECT_EQ(offers.value[0].Address, "0.0.0.0") << "the bench gave an address";
  testing::TempDir got;
  std::string first = (got / "bootx64.efi").string();
  EXPECT_EQ(runIn(network_.routerNamespace(),
                  {"/usr/bin/curl", "-sS", "--max-time", "30", "-o", first,
                   "tftp://10.9.0.1/bootx64.efi"}),
            0);
  EXPECT_EQ(testing::readWhole(first), "first stage\n");
  bench->type("quit");
  EXPECT_EQ(bench->finish(), 0) << bench->screen();
}

TEST_F(BenchTest, StartsBesideARouterThatOnlyGivesAddresses) {
  testing::ScopedEnv tmp("TMPDIR", run_.str().c_str());
  ASSERT_TRUE(network_.startRouterDnsmasq(
      {"--dhcp-range=10.9.0.100,10.9.0.150,255.255.255.0"}));
  auto bench = startBench();
  ASSERT_GT(port_, 0) << bench->screen();
  bench->type("quit");
  EXPECT_EQ(bench->finish(), 0) << bench->screen();
}

// dnsmasq ending is a line on the screen; the HTTP side serves on.
TEST_F(BenchTest, SaysSoWhenDnsmasqEnds) {
  testing::FakeTools tools;
  tools.add("dnsmasq",
            "echo 'dnsmasq: failed to bind DHCP server socket' >&2\nexit 2");
  testing::ScopedEnv tmp("TMPDIR", run_.str().c_str());
  auto bench = startBench();
  ASSERT_GT(port_, 0) << bench->screen();
  EXPECT_TRUE(
      bench->waitFor("! dnsmasq ended (exit code 2): PCs cannot boot from "
                     "the network until the bench server is started "
                     "again; its last words: dnsmasq: failed to bind "
                     "DHCP server socket"))
      << bench->screen();
  CommandResult still = curl(
      {"-o", "/dev/null", "-w", "%{http_code}", url() + "/boot/initrd.img"});
  EXPECT_EQ(still.Stdout, "200");
  bench->type("quit");
  EXPECT_EQ(bench->finish(), 0);
}

TEST_F(BenchTest, RefusesToStartWithoutWhatItNeeds) {
  fs::remove(files_ / "http/boot/vmlinuz");
  auto missing = startBench();
  EXPECT_EQ(missing->finish(), 1);
  EXPECT_NE(missing->screen().find("lacks http/boot/vmlinuz"),
            std::string::npos)
      << missing->screen();
  auto no_address = std::make_unique<BenchProcess>(
      std::vector<std::string>{"--bench-server", "--interface", "lo0x",
                               "--files", files_.str(), "--keep", keep_.str()});
  EXPECT_EQ(no_address->finish(), 1);
  EXPECT_NE(no_address->screen().find("no interface lo0x"), std::string::npos);
}

}  // namespace
}  // namespace quav
