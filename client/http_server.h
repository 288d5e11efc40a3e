// A small HTTP/1.1 server for the bench's local network: one thread per
// connection up to a cap, bounded request heads, time limits on every read
// and write (a client that sends or reads nothing is dropped, however slow
// it trickles), keep-alive, and files sent with sendfile(2). What a request
// means is the handler's business; the server only frames it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "client/http_request.h"
#include "probe/errors.h"

namespace quav {

struct HttpServerLimits {
  size_t MaxConnections = 64;  // past it, a new connection gets a 503
  // A request head must arrive whole within this from its first byte.
  std::chrono::milliseconds HeadTimeout{10000};
  // A kept-alive connection may wait this long for its next request.
  std::chrono::milliseconds IdleTimeout{15000};
  // A body going either way may stall for this long, no longer.
  std::chrono::milliseconds TransferTimeout{30000};
};

struct HttpConnection;

// One request and its answer. The handler answers exactly once; a body it
// did not read makes the server close the connection after the answer.
class HttpExchange {
 public:
  HttpExchange(HttpConnection& connection, HttpRequestHead head);
  const HttpRequestHead& head() const { return head_; }
  // Reads the body (Content-Length bytes) when it is at most `limit` bytes;
  // an error for a longer, short or stalled body.
  Result<std::string> readBody(size_t limit);
  // Writes the whole body into `fd`; an error for a short or stalled body or
  // a failed write.
  Error readBodyTo(int fd);
  void respond(int status, std::string_view content_type,
               std::string_view body);
  // Answers with `size` bytes of `fd` from its start; a HEAD request gets
  // the headers alone.
  void respondFile(int fd, uint64_t size, std::string_view content_type);
  bool responded() const { return responded_; }
  // The connection stays open for another request.
  bool keepAlive() const;

 private:
  bool sendHead(int status, std::string_view content_type, uint64_t length);
  void continueIfAsked();
  HttpConnection& connection_;
  HttpRequestHead head_;
  bool body_read_ = false;
  bool responded_ = false;
  bool failed_ = false;
  bool continued_ = false;
};

using HttpHandler = std::function<void(HttpExchange&)>;

class HttpServer {
 public:
  // Listens on `address` (IPv4 dotted quad) and `port` (0: any free one);
  // with `interface`, only on that interface (SO_BINDTODEVICE).
  static Result<std::unique_ptr<HttpServer>> start(
      const std::string& address, int port, const std::string& interface,
      HttpHandler handler, HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Stops accepting, cuts every open connection and waits for their
  // threads. Called by the destructor too.
  void stop();

 private:
  HttpServer(int listen_fd, int wake_fd, int port, HttpHandler handler,
             HttpServerLimits limits);
  void acceptLoop();
  void serve(int fd);

  int listen_fd_;
  int wake_fd_;
  int port_;
  HttpHandler handler_;
  HttpServerLimits limits_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> open_;  // the connections' sockets
};

}  // namespace quav
