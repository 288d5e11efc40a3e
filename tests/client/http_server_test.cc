#include "client/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quav {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A loopback peer: connects, sends, reads what comes.
class Peer {
 public:
  explicit Peer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{.sin_family = AF_INET,
                   .sin_port = htons(static_cast<uint16_t>(port)),
                   .sin_addr = {htonl(INADDR_LOOPBACK)},
                   .sin_zero = {}};
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Peer() { close(fd_); }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }
  // Reads until `text` has come (true) or the peer closed or `limit`
  // passed (false).
  bool readUntil(const std::string& text,
                 milliseconds limit = milliseconds(5000)) {
    const Clock::time_point end = Clock::now() + limit;
    while (got.find(text) == std::string::npos) {
      if (!readSome(end)) return false;
    }
    return true;
  }
  // Waits for the server to close; false when `limit` passes first.
  bool closedWithin(milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (readSome(end)) {
    }
    return Clock::now() < end;
  }
  bool connected() const { return connected_; }
  std::string got;

 private:
  bool readSome(Clock::time_point end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerLimits limits = {}) {
    auto started = HttpServer::start(
        "127.0.0.1", 0, "",
        [this](HttpExchange& exchange) { handle(exchange); }, limits);
    ASSERT_FALSE(started.error) << started.error.message;
    server_ = std::move(started.value);
  }
  // Echoes a body of up to 16 bytes; "/hold" waits until released.
  void handle(HttpExchange& exchange) {
    if (exchange.head().Target == "/hold") {
      ++held_;
      while (!release_) std::this_thread::sleep_for(milliseconds(5));
    }
    if (exchange.head().Method == "POST") {
      Result<std::string> body = exchange.readBody(16);
      if (body.error) return exchange.respond(413, "text/plain", "");
      return exchange.respond(200, "text/plain", "got " + body.value);
    }
    exchange.respond(200, "text/plain", "hello");
  }
  std::unique_ptr<HttpServer> server_;
  std::atomic<int> held_{0};
  std::atomic<bool> release_{false};
};

TEST_F(HttpServerTest, KeepsAliveAndAnswersPipelinedRequests) {
  start();
  Peer peer(server_->port());
  ASSERT_TRUE(peer.send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 3\r\n\r\nabcGET /c HTTP/1.1\r\nHost: x\r\n"
      "Connection: close\r\n\r\n"));
  EXPECT_TRUE(peer.closedWithin(milliseconds(5000)));
  EXPECT_EQ(peer.got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
            "5\r\nConnection: keep-alive\r\n\r\nhello"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
            "7\r\nConnection: keep-alive\r\n\r\ngot abc"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
            "5\r\nConnection: close\r\n\r\nhello");
}

TEST_F(HttpServerTest, AnswersContinueBeforeABodyAndRefusesALargeOne) {
  start();
  Peer peer(server_->port());
  ASSERT_TRUE(
      peer.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                "Expect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(peer.readUntil("HTTP/1.1 100 Continue\r\n\r\n")) << peer.got;
  ASSERT_TRUE(peer.send("hi"));
  EXPECT_TRUE(peer.readUntil("got hi")) << peer.got;

  Peer large(server_->port());
  ASSERT_TRUE(
      large.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n"));
  EXPECT_TRUE(large.closedWithin(milliseconds(5000)));
  EXPECT_NE(large.got.find("HTTP/1.1 413 "), std::string::npos) << large.got;
  EXPECT_NE(large.got.find("Connection: close"), std::string::npos);
}

// A client that trickles its head, sends half a body or says nothing is
// dropped at its limit, while others are served meanwhile.
TEST_F(HttpServerTest, SlowClientsAreDroppedAtTheirLimits) {
  start({.HeadTimeout = milliseconds(300),
         .IdleTimeout = milliseconds(300),
         .TransferTimeout = milliseconds(300)});
  Peer trickle(server_->port()), half(server_->port()), silent(server_->port());
  Clock::time_point began = Clock::now();
  ASSERT_TRUE(half.send(
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  for (char c : std::string("GET / HTTP/1.1\r\nHost: x\r\n")) {
    if (!trickle.send(std::string(1, c))) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  Peer quick(server_->port());
  ASSERT_TRUE(quick.send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(quick.readUntil("hello"));
  for (Peer* peer : {&trickle, &half, &silent})
    EXPECT_TRUE(peer->closedWithin(milliseconds(5000)));
  EXPECT_GE(Clock::now() - began, milliseconds(300));
  EXPECT_EQ(trickle.got, "");
  EXPECT_NE(half.got.find("413"), std::string::npos) << half.got;
}

TEST_F(HttpServerTest, ConnectionsPastTheCapAreTurnedAway) {
  start({.MaxConnections = 2});
  Peer one(server_->port()), two(server_->port());
  ASSERT_TRUE(one.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(two.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (held_ < 2) std::this_thread::sleep_for(milliseconds(5));
  Peer three(server_->port());
  EXPECT_TRUE(three.closedWithin(milliseconds(5000)));
  EXPECT_EQ(three.got.substr(0, 12), "HTTP/1.1 503");
  release_ = true;
  EXPECT_TRUE(one.readUntil("hello"));
  EXPECT_TRUE(two.readUntil("hello"));
}

TEST_F(HttpServerTest, StopCutsOpenConnections) {
  start();
  Peer idle(server_->port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.readUntil("hello"));
  server_->stop();
  EXPECT_TRUE(idle.closedWithin(milliseconds(5000)));
  Peer late(server_->port());
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace quav
