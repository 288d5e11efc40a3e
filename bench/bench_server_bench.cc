// What ten PCs fetching the kernel at once cost each other on the bench
// server. Each iteration serves one 32 MiB file over loopback first to one
// client, then to ten at once, through the bench's own request handler
// and HTTP server. Counters: "ten_over_one" is the ten clients' wall time
// over the one client's (10 would mean they queued one after another; the
// target is well below, as the transfers overlap); "slowest_over_fastest"
// among the ten says whether one client was held up by the others (1 =
// all alike).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/bench_http.h"
#include "app/bench_state.h"
#include "client/http_server.h"

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileBytes = 32u << 20;

// A served directory with boot/vmlinuz, removed at the end.
struct ServedFiles {
  ServedFiles() {
    char pattern[] = "/tmp/quav-bench-served.XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root + "/boot");
    FILE* file = std::fopen((root + "/boot/vmlinuz").c_str(), "wb");
    std::vector<char> block(1 << 20, 'k');
    for (size_t i = 0; i < kFileBytes / block.size(); ++i)
      std::fwrite(block.data(), 1, block.size(), file);
    std::fclose(file);
  }
  ~ServedFiles() { std::filesystem::remove_all(root); }
  std::string root;
};

// One download over a fresh connection; its wall time in seconds, or -1.
double download(int port) {
  Clock::time_point began = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<uint16_t>(port)),
                 .sin_addr = {htonl(INADDR_LOOPBACK)},
                 .sin_zero = {}};
  const std::string ask =
      "GET /boot/vmlinuz HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  size_t total = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, ask.data(), ask.size(), 0) == static_cast<ssize_t>(ask.size())) {
    std::vector<char> buffer(256 * 1024);
    for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
      total += static_cast<size_t>(n);
  }
  close(fd);
  if (total < kFileBytes) return -1;
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// The wall time for `clients` downloads at once, and each one's time.
double serveAtOnce(int port, int clients, std::vector<double>& each) {
  each.assign(static_cast<size_t>(clients), 0);
  Clock::time_point began = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back(
        [&, i] { each[static_cast<size_t>(i)] = download(port); });
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

void BM_TenClientsAgainstOne(benchmark::State& state) {
  ServedFiles files;
  BenchState bench(CodeTable{}, files.root);
  auto server = HttpServer::start("127.0.0.1", 0, "", [&](HttpExchange& e) {
    answerBenchRequest(e, files.root, bench);
  });
  if (server.error) {
    state.SkipWithError(server.error.message.c_str());
    return;
  }
  const int port = server.value->port();
  double one_total = 0, ten_total = 0, spread = 0;
  for (auto _ : state) {
    std::vector<double> each;
    one_total += serveAtOnce(port, 1, each);
    ten_total += serveAtOnce(port, 10, each);
    auto [fastest, slowest] = std::minmax_element(each.begin(), each.end());
    if (*fastest <= 0) {
      state.SkipWithError("a download failed");
      return;
    }
    spread = std::max(spread, *slowest / *fastest);
  }
  state.counters["ten_over_one"] = ten_total / one_total;
  state.counters["slowest_over_fastest"] = spread;
  state.counters["one_client_MBps"] = static_cast<double>(kFileBytes) *
                                      static_cast<double>(state.iterations()) /
                                      one_total / 1e6;
}
BENCHMARK(BM_TenClientsAgainstOne)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quav

BENCHMARK_MAIN();
