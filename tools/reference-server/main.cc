// quav-reference-server: a local HTTPS diagnostics server for tests, the
// demo and shops that want their own. See README.md beside this file.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probe/readers.h"
#include "probe/text.h"
#include "tools/reference-server/certificates.h"
#include "tools/reference-server/reference_server.h"

namespace {

namespace fs = std::filesystem;
using namespace quav;
using namespace quav::refserver;

// Turns the command line into a running HTTPS server and keeps it up until SIGINT or SIGTERM.
// Arguments become an Options value, from which main prepares the data directory, API token and
// certificates, then installs the routes, binds the port and announces it. The main thread then
// blocks in the listener while a second thread waits for a stop signal. The two threads and the
// request handlers share one atomic stop flag. Signals must be blocked before the first thread
// starts, and the routes installed before the port is bound.
constexpr char kUsage[] =
    "Usage: quav-reference-server --data DIR [options]\n"
    "\n"
    "  --data DIR             data directory: sessions/, received/, tls/\n"
    "  --listen ADDRESS       address to listen on (default 127.0.0.1)\n"
    "  --port N               port to listen on, 0 for any free one\n"
    "                         (default 8443)\n"
    "  --api-token-file FILE  require the X-QUAV-Token held in FILE\n"
    "  --server-name NAME     also name NAME in the server certificate\n"
    "                         (repeatable)\n"
    "  --print-ready          print \"READY <port>\" once accepting\n"
    "  --help                 show this text\n";

// Reports do not come near this; it only bounds a misbehaving client.
constexpr size_t kMaxPayloadBytes = 256u << 20;

// The initial values are what a run without that option gets. An empty DataDir means the option
// was not given, and an empty APITokenFile leaves the token check off.
struct Options {
  std::string DataDir;
  std::string Listen = "127.0.0.1";
  int Port = 8443;
  std::string APITokenFile;
  std::vector<std::string> ServerNames;
  bool PrintReady = false;
  bool Help = false;
};

// Returns the options, or an error naming the bad argument.
quav::Result<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool has_value = false;
    // Splits at the first equals sign only, so a value may contain more of them: "--port=9000"
    // becomes arg "--port" and value "9000".
    if (size_t eq = arg.find('='); startsWith(arg, "--") && eq != arg.npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    auto take = [&](std::string& target) -> bool {
      if (!has_value) {
        if (i + 1 >= argc) return false;
        // Advancing the loop's own counter consumes the value, so the next round does not parse it
        // as an option.
        value = argv[++i];
      }
      target = value;
      return true;
    };
    std::string port_text;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
    } else if (arg == "--print-ready") {
      options.PrintReady = true;
    } else if (arg == "--data") {
      ok = take(options.DataDir);
    } else if (arg == "--listen") {
      ok = take(options.Listen);
    } else if (arg == "--api-token-file") {
      ok = take(options.APITokenFile);
    } else if (arg == "--server-name") {
      std::string name;
      ok = take(name);
      if (ok && !validHostName(name))
        return {.error = Error{"invalid server name " + quav::quoted(name)}};
      options.ServerNames.push_back(name);
    } else if (arg == "--port") {
      ok = take(port_text);
      const char* end = port_text.data() + port_text.size();
      auto [stop, ec] = std::from_chars(port_text.data(), end, options.Port);
      // Requiring stop to reach the end rejects trailing text: "80x" parses as 80 but leaves "x".
      // When the value is missing, ok is false and the check after the chain reports that instead.
      if (ok && (ec != std::errc() || stop != end || options.Port < 0 ||
                 options.Port > 65535))
        return {.error = Error{"invalid port " + quav::quoted(port_text)}};
    } else {
      return {.error = Error{"unknown option " + quav::quoted(arg)}};
    }
    if (!ok) return {.error = Error{"option " + arg + " needs a value"}};
  }
  // Help works without a data directory; "--data=" counts as missing.
  if (!options.Help && options.DataDir.empty())
    return {.error = Error{"--data is required"}};
  return {.value = options};
}

// No path gives an empty token, which turns the check off. A named file that is blank is an error
// instead, so a requested check cannot silently vanish. Trimming keeps a final newline out of the
// token.
quav::Result<std::string> readAPIToken(const std::string& path) {
  if (path.empty()) return {};
  std::string content;
  if (!readFile(path, content))
    return {.error = Error{"cannot read API token file " + path}};
  std::string token = trimmed(content);
  if (token.empty())
    return {.error = Error{"API token file " + path + " is empty"}};
  return {.value = token};
}

// Returns the exit status so main can report and leave in one statement; usage errors exit with 2
// instead.
int fail(const std::string& message) {
  std::cerr << "quav-reference-server: " << message << "\n";
  return 1;
}

bool isLoopback(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

// A colon marks an IPv6 address, which a URL needs in brackets to set it apart from the port:
// "::1" gives "[::1]".
std::string urlHost(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

int main(int argc, char** argv) {
  quav::Result<Options> parsed = parseOptions(argc, argv);
  if (parsed.error) {
    std::cerr << "quav-reference-server: " << parsed.error.message << "\n\n"
              << kUsage;
    return 2;
  }
  const Options& options = parsed.value;
  if (options.Help) {
    std::cout << kUsage;
    return 0;
  }

  // Interrupts and termination are taken by one thread that stops the
  // server; every other thread (the server's pool included) blocks them.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of their creator, so this must come before any are started. A signal
  // arriving during startup stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::error_code ec;
  fs::path data_dir = fs::absolute(options.DataDir, ec).lexically_normal();
  // A trailing slash leaves an empty last element; "/srv/data/" becomes "/srv/data".
  if (!data_dir.has_filename()) data_dir = data_dir.parent_path();
  if (!ec && !fs::exists(data_dir, ec)) {
    fs::create_directories(data_dir, ec);
    // Only a directory created here is restricted to its owner; an existing one keeps its mode.
    if (!ec) fs::permissions(data_dir, fs::perms::owner_all, ec);
  }
  if (ec)
    return fail("data directory " + options.DataDir + ": " + ec.message());

  quav::Result<std::string> token = readAPIToken(options.APITokenFile);
  if (token.error) return fail(token.error.message);

  Result<ServerIdentity> identity =
      ensureServerIdentity((data_dir / "tls").string(), options.ServerNames);
  if (identity.error) return fail("certificates: " + identity.error.message);

  // The server gets plain pointers while identity keeps ownership and outlives it.
  std::unique_ptr<httplib::SSLServer> https =
      newHTTPSServer(identity.value.Cert.get(), identity.value.Key.get());
  if (!https->is_valid()) return fail("cannot set up TLS");
  httplib::SSLServer& server = *https;

  std::mutex out_mutex;
  // Pool threads log through this too, so the lock keeps lines whole; endl flushes so a process
  // reading a pipe sees each line at once.
  auto print = [&out_mutex](const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << line << std::endl;
  };
  std::atomic<bool> stopping{false};
  installRoutes(server,
                ServerSettings{.DataDir = data_dir.string(),
                               .APIToken = token.value,
                               .Stopping = &stopping},
                print);
  server.set_payload_max_length(kMaxPayloadBytes);

  int port = options.Port;
  if (port == 0) {
    port = server.bind_to_any_port(options.Listen);
  } else if (!server.bind_to_port(options.Listen, port)) {
    // Gives both ways of binding the same failure value for the check below.
    port = -1;
  }
  if (port <= 0)
    return fail("cannot listen on " + options.Listen + " port " +
                std::to_string(options.Port));

  if (identity.value.CreatedCA)
    print("Created a new certificate authority");
  else if (identity.value.CreatedServer)
    print("Created a new server certificate");
  print("Data directory: " + data_dir.string());
  print("CA certificate: " + identity.value.CACertPath);
  print("Listening on https://" + urlHost(options.Listen) + ":" +
        std::to_string(port));
  if (!isLoopback(options.Listen))
    std::cerr << "quav-reference-server: warning: the certificate names only "
                 "localhost, 127.0.0.1 and ::1\n";
  if (options.PrintReady) print("READY " + std::to_string(port));

  std::thread signal_waiter([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    // Set before stop() so that stalled requests end promptly; otherwise one could hold up the
    // shutdown for as long as kMaxStall.
    stopping = true;
    server.stop();
  });
  bool listened = server.listen_after_bind();
  if (!stopping) {
    // The listener ended on its own: wake the waiter so it can be joined.
    pthread_kill(signal_waiter.native_handle(), SIGTERM);
  }
  // The waiter uses main's locals by reference, and destroying an unjoined thread would terminate
  // the process.
  signal_waiter.join();
  if (!listened && !stopping) return fail("listener stopped unexpectedly");
  print("Stopped");
  return 0;
}
