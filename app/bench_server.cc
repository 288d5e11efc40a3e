// Tested by tests/app/bench_server_test.cc and tests/e2e/bench_e2e.cc.
#include "app/bench_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/bench_http.h"
#include "app/bench_upload.h"
#include "app/options.h"
#include "app/run_main.h"
#include "client/http_server.h"
#include "model/build_config.h"
#include "probe/console.h"
#include "probe/files.h"
#include "probe/host.h"
#include "probe/processes.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {
namespace {

namespace fs = std::filesystem;

// How long the bench listens for another boot server's offers.
constexpr std::chrono::seconds kDhcpListen{3};
// The largest configuration template and codes file read.
constexpr uint64_t kMaxSmallFileBytes = 1 << 20;

void say(FILE* out, const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
  silenceConsoleAfterFailure(out);
}

int refuse(const MainHost& host, const std::string& why) {
  say(host.err, "Bench server not started: " + consoleSafe(why));
  return 1;
}

std::string replaceAll(std::string text, std::string_view from,
                       const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A value that can stand in a dnsmasq line: printable, no blank, no comma
// or "#" that would start another field or a comment.
bool configValue(const std::string& value) {
  if (value.empty()) return false;
  for (char c : value)
    if (c <= ' ' || c > '~' || c == ',' || c == '#') return false;
  return true;
}

Result<std::string> readSmallFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    return {.error =
                Error{"cannot read " + path + ": " + std::strerror(errno)}};
  if (!S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > kMaxSmallFileBytes)
    return {.error = Error{path + " is not a small regular file"}};
  std::string text;
  if (!readFile(path, text)) return {.error = Error{"cannot read " + path}};
  return {.value = text};
}

// The dnsmasq child and the thread that waits for it.
class Dnsmasq {
 public:
  Error start(const std::string& program, const std::string& config,
              const std::string& log_path, BenchState& state) {
    int log =
        open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0)
      return Error{"create " + log_path + ": " + std::strerror(errno)};
    const std::string conf_arg = "--conf-file=" + config;
    pid_ = forkTool();
    if (pid_ == 0) {
      // Ends with us, however we end.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(log, 1);
      dup2(log, 2);
      execl(program.c_str(), program.c_str(), "--keep-in-foreground",
            "--log-facility=-", conf_arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(log);
    if (pid_ < 0) return Error{std::string("fork: ") + std::strerror(errno)};
    waiter_ = std::thread([this, &state, log_path] {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      forgetTool(pid_);
      ended_ = true;
      if (stopping_) return;
      std::string how = WIFEXITED(status)
                            ? strprintf("exit code %d", WEXITSTATUS(status))
                            : strprintf("signal %d", WTERMSIG(status));
      std::string last;
      for (const std::string& line : split(readTrimmedPrefix(log_path), '\n'))
        if (!trimmed(line).empty()) last = trimmed(line);
      state.problem(
          "dnsmasq ended (" + how + "): PCs cannot boot from the " +
          "network until the bench server is started again" +
          (last.empty() ? "" : "; its last words: " + consoleSafe(last)));
    });
    return {};
  }
  void stop() {
    stopping_ = true;
    if (pid_ > 0 && !ended_) sendSignal(pid_, SIGTERM);
    if (waiter_.joinable()) waiter_.join();
  }
  ~Dnsmasq() { stop(); }

 private:
  static std::string readTrimmedPrefix(const std::string& path) {
    std::string text;
    readFile(path, text);
    return text.size() > 4096 ? text.substr(text.size() - 4096) : text;
  }
  pid_t pid_ = -1;
  std::thread waiter_;
  std::atomic<bool> ended_{false}, stopping_{false};
};

// The directory for dnsmasq's configuration and log: in memory (/run, or
// TMPDIR when set), never on the stick. Removed at the end.
class RunDirectory {
 public:
  Error make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp == '/' ? tmp : "/run") + "/quav-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      return Error{"create " + pattern + ": " + std::strerror(errno)};
    path_ = pattern;
    return {};
  }
  ~RunDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// dnsmasq serves TFTP as the unprivileged user it changes to: the folder
// and every folder above it must let anyone in.
Error checkOpenToAll(const std::string& dir) {
  std::error_code error;
  fs::path path = fs::canonical(dir, error);
  if (error) return Error{"cannot resolve " + dir};
  for (fs::path at = path;; at = at.parent_path()) {
    struct stat info {};
    if (stat(at.c_str(), &info) != 0)
      return Error{"cannot look at " + at.string()};
    mode_t needed = at == path ? (S_IROTH | S_IXOTH) : S_IXOTH;
    if ((info.st_mode & needed) != needed)
      return Error{at.string() +
                   " is closed to other users, so dnsmasq "
                   "could not serve " +
                   dir + " by TFTP (chmod o+rx)"};
    if (at == at.root_path()) return {};
  }
}

// The checks before anything is served. Fills `address`.
Error checkBench(const Options& o, InterfaceIPv4& address, CodeTable& codes) {
  if (!interfaceName(o.Interface))
    return Error{"not an interface name: " + quav::quoted(o.Interface)};
  Result<InterfaceIPv4> found = interfaceIPv4(o.Interface);
  if (found.error) return found.error;
  address = found.value;
  for (const std::string& item : benchLayout()) {
    struct stat info {};
    bool dir = endsWith(item, "/");
    std::string path = o.Files + "/" + item;
    if (stat(path.c_str(), &info) != 0 ||
        (dir ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)))
      return Error{o.Files + " lacks " + item};
  }
  if (Error closed = checkOpenToAll(o.Files + "/tftp")) return closed;
  std::error_code error;
  fs::create_directories(o.Keep, error);
  if (error || !fs::is_directory(o.Keep))
    return Error{"cannot make the keep folder " + o.Keep};
  if (!o.Codes.empty()) {
    Result<std::string> text = readSmallFile(o.Codes);
    if (text.error) return text.error;
    if (Error bad = codes.addLines(text.value)) return wrap(o.Codes, bad);
  }
  return {};
}

// Another boot server on the interface would race ours for every PC.
Error checkNoOtherBootServer(const std::string& interface) {
  Result<std::vector<DhcpOffer>> offers =
      probeDhcpOffers(interface, kDhcpListen);
  if (offers.error)
    return wrap("cannot look for other boot servers", offers.error);
  for (const DhcpOffer& offer : offers.value)
    if (offersBoot(offer))
      return Error{
          "another server already answers PCs booting from the "
          "network on " +
          interface + ": " +
          (offer.Server.empty() ? offer.NextServer : offer.Server) +
          (offer.BootFile.empty() ? " (proxy-DHCP)"
                                  : " (boot file " + offer.BootFile + ")") +
          "; stop it or use another network"};
  return {};
}

// The screen thread: redraws whenever the state changes.
class Screen {
 public:
  Screen(const BenchState& state, FILE* out, std::string listening)
      : state_(state),
        out_(out),
        listening_(std::move(listening)),
        terminal_(isatty(fileno(out)) == 1),
        thread_([this] { run(); }) {}
  ~Screen() {
    done_ = true;
    thread_.join();
  }
  void redraw() {
    std::string text = terminal_ ? "\033[H\033[2J" : "\n";
    for (const std::string& line :
         benchScreen(state_.machines(), state_.problems(), listening_))
      text += line + "\n";
    text += "Type: add MAC-or-serial CODE | upload | quit\n";
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
  }

 private:
  void run() {
    uint64_t seen = state_.version();
    redraw();
    while (!done_) {
      uint64_t now = state_.waitForChange(seen, std::chrono::milliseconds(200));
      if (now != seen) redraw();
      seen = now;
    }
  }
  const BenchState& state_;
  FILE* out_;
  std::string listening_;
  bool terminal_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The words typed at the screen, until "quit".
void readCommands(BenchState& state, const MainHost& host) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> words = fields(line);
    if (words.empty()) continue;
    if (words[0] == "quit" && words.size() == 1) return;
    if (words[0] == "add" && words.size() == 3) {
      Error error = state.addCode(words[1], words[2]);
      state.problem(error ? "Not added: " + consoleSafe(error.message)
                          : "Added " + consoleSafe(words[1]) + " " +
                                toUpper(words[2]));
      continue;
    }
    if (words[0] == "upload" && words.size() == 1) {
      uploadKeptRuns(state, host);
      continue;
    }
    state.problem("Unknown words: " + consoleSafe(line) +
                  " (add MAC-or-serial CODE | upload | quit)");
  }
  // No more input (a console that went away): serve on until a signal.
  for (;;) pause();
}

}  // namespace

std::vector<std::string> benchLayout() {
  return {"tftp/", "http/", "http/boot/vmlinuz", "http/boot/initrd.img",
          "dnsmasq.conf.in"};
}

bool interfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..")
    return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
          c == ':'))
      return false;
  return true;
}

Result<std::string> dnsmasqConfig(const std::string& text,
                                  const std::string& interface,
                                  const InterfaceIPv4& address,
                                  const std::string& tftp_root, int port) {
  for (const std::string& value : {interface, address.Address, address.Network,
                                   address.Netmask, tftp_root})
    if (!configValue(value))
      return {.error = Error{"unfit for dnsmasq's configuration: " +
                             quav::quoted(value)}};
  std::string filled = text;
  filled = replaceAll(filled, "@INTERFACE@", interface);
  filled = replaceAll(filled, "@SUBNET@", address.Network);
  filled = replaceAll(filled, "@NETMASK@", address.Netmask);
  filled = replaceAll(filled, "@ADDRESS@", address.Address);
  filled = replaceAll(filled, "@TFTP_ROOT@", tftp_root);
  filled = replaceAll(filled, "@PORT@", std::to_string(port));
  size_t number = 0;
  bool pid_file_named = false;
  for (const std::string& raw : split(filled, '\n')) {
    ++number;
    std::string line = trimmed(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string key = trimmed(line.substr(0, line.find('=')));
    std::string value = line.find('=') == std::string::npos
                            ? ""
                            : trimmed(line.substr(line.find('=') + 1));
    auto bad = [&](const std::string& why) {
      return Result<std::string>{
          .error =
              Error{strprintf("dnsmasq.conf.in line %zu: ", number) + why}};
    };
    if (key == "interface" && value != interface)
      return bad("names another interface");
    if (key == "dhcp-range" && !endsWith(value, ",proxy") &&
        value.find(",proxy,") == std::string::npos)
      return bad(
          "a dhcp-range that is not a proxy range would give out addresses");
    if (key == "listen-address" && value != address.Address)
      return bad("listens on another address");
    if (key == "port" && value != "0") return bad("would answer DNS");
    if (key == "conf-file" || key == "conf-dir" || key == "addn-hosts" ||
        key == "dhcp-script")
      return bad(key + " is not taken here");
    // dnsmasq runs as our child: a pid file would only be a file in a
    // shared place that another dnsmasq of the machine may hold.
    if (key == "pid-file") {
      if (!value.empty()) return bad("names a pid file (none is kept)");
      pid_file_named = true;
    }
  }
  // Whatever the template says, these hold: one interface, bound to it
  // alone, no DNS, nothing read from /etc.
  filled += "\n# Added by the bench server\ninterface=" + interface +
            "\nbind-interfaces\nexcept-interface=lo\nport=0\nno-resolv\n"
            "no-hosts\n";
  // (dnsmasq takes the keyword once.)
  if (!pid_file_named) filled += "pid-file=\n";
  return {.value = filled};
}

std::vector<std::string> benchScreen(const std::vector<BenchMachine>& machines,
                                     const std::vector<std::string>& problems,
                                     const std::string& listening) {
  std::vector<std::string> lines{
      std::string(kProductName) + " bench server - " + listening, "",
      strprintf("%-17s  %-16s  %-20s  %-5s  %-24s  %-10s  %s", "MAC", "SERIAL",
                "MODEL", "CODE", "STEP", "VERDICT", "KEPT")};
  auto cell = [](const std::string& text, size_t width) {
    std::string safe = consoleSafe(text);
    return safe.size() > width ? safe.substr(0, width - 1) + "~" : safe;
  };
  for (const BenchMachine& m : machines)
    lines.push_back(strprintf(
        "%-17s  %-16s  %-20s  %-5s  %-24s  %-10s  %d", m.Mac.c_str(),
        cell(m.Serial, 16).c_str(), cell(m.Model, 20).c_str(),
        m.Code.empty() ? "-" : m.Code.c_str(), cell(m.Step, 24).c_str(),
        cell(m.Verdict, 10).c_str(), m.Reports));
  if (machines.empty()) lines.push_back("(no machine has reported in yet)");
  if (!problems.empty()) lines.push_back("");
  for (const std::string& problem : problems) lines.push_back("! " + problem);
  return lines;
}

int runBenchServer(const Options& o, const MainHost& host) {
  InterfaceIPv4 address;
  CodeTable codes;
  if (Error error = checkBench(o, address, codes))
    return refuse(host, error.message);
  say(host.out, "Looking for other boot servers on " + o.Interface + "...");
  if (Error error = checkNoOtherBootServer(o.Interface))
    return refuse(host, error.message);
  RunDirectory run;
  if (Error error = run.make()) return refuse(host, error.message);
  std::error_code ec;
  const std::string tftp_root = fs::canonical(o.Files + "/tftp", ec).string();
  const std::string http_root = fs::canonical(o.Files + "/http", ec).string();
  Result<std::string> template_text =
      readSmallFile(o.Files + "/dnsmasq.conf.in");
  if (template_text.error) return refuse(host, template_text.error.message);
  Result<std::string> config = dnsmasqConfig(template_text.value, o.Interface,
                                             address, tftp_root, o.Port);
  if (config.error) return refuse(host, config.error.message);
  const std::string config_path = run.path() + "/dnsmasq.conf";
  if (Error error = writeBenchFile(config_path, config.value))
    return refuse(host, error.message);
  std::string dnsmasq = lookPath("dnsmasq");
  if (dnsmasq.empty() && access("/usr/sbin/dnsmasq", X_OK) == 0)
    dnsmasq = "/usr/sbin/dnsmasq";
  if (dnsmasq.empty()) return refuse(host, "dnsmasq is not installed");

  BenchState state(std::move(codes), fs::absolute(o.Keep, ec).string());
  Result<std::unique_ptr<HttpServer>> server = HttpServer::start(
      address.Address, o.Port, o.Interface, [&](HttpExchange& exchange) {
        answerBenchRequest(exchange, http_root, state);
      });
  if (server.error) return refuse(host, server.error.message);
  Dnsmasq boot;
  if (Error error =
          boot.start(dnsmasq, config_path, run.path() + "/dnsmasq.log", state))
    return refuse(host, error.message);
  const std::string listening = strprintf(
      "serving %s on %s (http://%s:%d/)", consoleSafe(o.Files).c_str(),
      o.Interface.c_str(), address.Address.c_str(), server.value->port());
  {
    Screen screen(state, host.out, listening);
    readCommands(state, host);
    server.value->stop();
    boot.stop();
  }
  say(host.out, "Bench server stopped. Reports kept in " + consoleSafe(o.Keep));
  return 0;
}

}  // namespace quav
