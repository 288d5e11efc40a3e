// Tested by tests/client/http_server_test.cc and tests/e2e/bench_e2e.cc.
#include "client/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "probe/text.h"

namespace quav {

using Clock = std::chrono::steady_clock;

struct HttpConnection {
  int Fd = -1;
  const HttpServerLimits& Limits;
  std::string Buffer;  // bytes read past the last request's end
};

namespace {

Error systemError(const std::string& what) {
  return Error{what + ": " + std::strerror(errno), errno};
}

// Waits until `fd` is readable (or writable) or `deadline` passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads what has come, up to `room` bytes, by `deadline`; 0 at the end of
// the stream, a timeout or an error.
size_t readSome(int fd, char* into, size_t room, Clock::time_point deadline) {
  while (waitFor(fd, POLLIN, deadline)) {
    ssize_t got = recv(fd, into, room, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) return 0;
  }
  return 0;
}

bool writeAll(int fd, std::string_view data, std::chrono::milliseconds stall) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, Clock::now() + stall)) return false;
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Reads one request head into `head`; false when the connection is to be
// closed (it ended, timed out, or was answered with an error).
bool readHead(HttpConnection& c, bool first, ParsedHead& parsed) {
  char chunk[4096];
  Clock::time_point deadline =
      Clock::now() + (first ? c.Limits.HeadTimeout : c.Limits.IdleTimeout);
  bool started = !c.Buffer.empty();
  if (started) deadline = Clock::now() + c.Limits.HeadTimeout;
  for (;;) {
    size_t end = requestHeadEnd(c.Buffer);
    if (end != std::string::npos) {
      parsed = parseRequestHead(std::string_view(c.Buffer).substr(0, end));
      c.Buffer.erase(0, end);
      return true;
    }
    if (c.Buffer.size() > kMaxRequestHeadBytes) {
      parsed = {.Status = 431, .Reason = "request head too long"};
      return true;
    }
    size_t got = readSome(c.Fd, chunk, sizeof chunk, deadline);
    if (got == 0) return false;
    if (!started) {
      // The head's own limit runs from its first byte on.
      started = true;
      deadline = Clock::now() + c.Limits.HeadTimeout;
    }
    c.Buffer.append(chunk, got);
  }
}

void answerRefusal(HttpConnection& c, const ParsedHead& parsed) {
  std::string body = parsed.Reason + "\n";
  std::string text = strprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: "
      "%zu\r\nConnection: close\r\n\r\n",
      parsed.Status, statusReason(parsed.Status), body.size());
  writeAll(c.Fd, text + body, c.Limits.TransferTimeout);
}

}  // namespace

HttpExchange::HttpExchange(HttpConnection& connection, HttpRequestHead head)
    : connection_(connection), head_(std::move(head)) {
  if (!head_.HasContentLength || head_.ContentLength == 0) body_read_ = true;
}

bool HttpExchange::keepAlive() const {
  return head_.KeepAlive && body_read_ && !failed_;
}

namespace {

// Hands the body to `sink` piece by piece: first what came with the head,
// then what the socket gives, each read within the stall limit.
Error readBodyPieces(HttpConnection& c, uint64_t length,
                     const std::function<bool(std::string_view)>& sink) {
  uint64_t left = length;
  size_t buffered =
      static_cast<size_t>(std::min<uint64_t>(left, c.Buffer.size()));
  if (buffered > 0) {
    if (!sink(std::string_view(c.Buffer).substr(0, buffered)))
      return Error{"cannot store the request body"};
    c.Buffer.erase(0, buffered);
    left -= buffered;
  }
  std::string chunk(64 * 1024, '\0');
  while (left > 0) {
    size_t room = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    size_t got = readSome(c.Fd, chunk.data(), room,
                          Clock::now() + c.Limits.TransferTimeout);
    if (got == 0) return Error{"request body ended early or stalled"};
    if (!sink(std::string_view(chunk).substr(0, got)))
      return Error{"cannot store the request body"};
    left -= got;
  }
  return {};
}

// Closes after the last answer has left: what the client still sends is
// read and dropped for a moment, so that the kernel does not answer it with
// a reset that could take the answer with it.
void drainBeforeClose(int fd) {
  shutdown(fd, SHUT_WR);
  char sink[16 * 1024];
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  for (size_t total = 0; total < (1u << 20);) {
    size_t got = readSome(fd, sink, sizeof sink, deadline);
    if (got == 0) break;
    total += got;
  }
}

}  // namespace

void HttpExchange::continueIfAsked() {
  // curl asks before a large body and would otherwise wait a second.
  if (body_read_ || continued_ ||
      toLower(headerValue(head_, "expect")) != "100-continue")
    return;
  continued_ = true;
  if (!writeAll(connection_.Fd, "HTTP/1.1 100 Continue\r\n\r\n",
                connection_.Limits.TransferTimeout))
    failed_ = true;
}

Result<std::string> HttpExchange::readBody(size_t limit) {
  if (head_.ContentLength > limit) {
    failed_ = true;
    return {.error = Error{"request body too large"}};
  }
  continueIfAsked();
  std::string body;
  Error error = readBodyPieces(connection_, head_.ContentLength,
                               [&](std::string_view piece) {
                                 body.append(piece);
                                 return true;
                               });
  body_read_ = true;
  if (error) {
    failed_ = true;
    return {.error = error};
  }
  return {.value = std::move(body)};
}

Error HttpExchange::readBodyTo(int fd) {
  continueIfAsked();
  Error error = readBodyPieces(
      connection_, head_.ContentLength, [fd](std::string_view piece) {
        while (!piece.empty()) {
          ssize_t written = write(fd, piece.data(), piece.size());
          if (written < 0 && errno == EINTR) continue;
          if (written <= 0) return false;
          piece.remove_prefix(static_cast<size_t>(written));
        }
        return true;
      });
  body_read_ = true;
  if (error) failed_ = true;
  return error;
}

bool HttpExchange::sendHead(int status, std::string_view content_type,
                            uint64_t length) {
  responded_ = true;
  std::string text =
      strprintf("HTTP/1.1 %d %s\r\n", status, statusReason(status));
  if (!content_type.empty())
    text += "Content-Type: " + std::string(content_type) + "\r\n";
  text += strprintf("Content-Length: %llu\r\n",
                    static_cast<unsigned long long>(length));
  text += keepAlive() ? "Connection: keep-alive\r\n\r\n"
                      : "Connection: close\r\n\r\n";
  if (!writeAll(connection_.Fd, text, connection_.Limits.TransferTimeout))
    failed_ = true;
  return !failed_;
}

void HttpExchange::respond(int status, std::string_view content_type,
                           std::string_view body) {
  if (responded_) return;
  if (!sendHead(status, content_type, body.size())) return;
  if (head_.Method == "HEAD" || body.empty()) return;
  if (!writeAll(connection_.Fd, body, connection_.Limits.TransferTimeout))
    failed_ = true;
}

void HttpExchange::respondFile(int fd, uint64_t size,
                               std::string_view content_type) {
  if (responded_) return;
  if (!sendHead(200, content_type, size) || head_.Method == "HEAD") return;
  off_t offset = 0;
  uint64_t left = size;
  while (left > 0) {
    if (!waitFor(connection_.Fd, POLLOUT,
                 Clock::now() + connection_.Limits.TransferTimeout))
      break;
    size_t piece = static_cast<size_t>(std::min<uint64_t>(left, 1 << 20));
    ssize_t sent = sendfile(connection_.Fd, fd, &offset, piece);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A file that shrank while it was sent ends the connection: its
    // length was promised.
    if (sent <= 0) break;
    left -= static_cast<uint64_t>(sent);
  }
  if (left > 0) failed_ = true;
}

HttpServer::HttpServer(int listen_fd, int wake_fd, int port,
                       HttpHandler handler, HttpServerLimits limits)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      port_(port),
      handler_(std::move(handler)),
      limits_(limits) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(
    const std::string& address, int port, const std::string& interface,
    HttpHandler handler, HttpServerLimits limits) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
    return {.error = Error{"not an IPv4 address: " + quoted(address)}};
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {.error = systemError("socket")};
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const std::string at = address + ":" + std::to_string(port);
  auto fail = [&](const std::string& what) {
    Error error = systemError(what);
    close(fd);
    return Result<std::unique_ptr<HttpServer>>{.error = error};
  };
  if (!interface.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                 static_cast<socklen_t>(interface.size())) != 0)
    return fail("bind to interface " + interface);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
    return fail("listen on " + at);
  if (listen(fd, 128) != 0) return fail("listen on " + at);
  socklen_t length = sizeof where;
  getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd");
  return {.value = std::unique_ptr<HttpServer>(new HttpServer(
              fd, wake, ntohs(where.sin_port), std::move(handler), limits))};
}

HttpServer::~HttpServer() {
  stop();
  close(wake_fd_);
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) {
    if (acceptor_.joinable()) acceptor_.join();
    return;
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  // No connection waits in the backlog for an answer that never comes.
  close(listen_fd_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (int fd : open_) shutdown(fd, SHUT_RDWR);
  idle_.wait(lock, [this] { return open_.empty(); });
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                   {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (stopping_ || p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd =
        accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    if (open_.size() >= limits_.MaxConnections) {
      lock.unlock();
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
          "Connection: close\r\nRetry-After: 1\r\n\r\n";
      (void)!send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    open_.insert(fd);
    lock.unlock();
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

void HttpServer::serve(int fd) {
  HttpConnection connection{.Fd = fd, .Limits = limits_};
  for (bool first = true; !stopping_; first = false) {
    ParsedHead parsed;
    if (!readHead(connection, first, parsed)) break;
    if (parsed.Status != 0) {
      answerRefusal(connection, parsed);
      break;
    }
    HttpExchange exchange(connection, std::move(parsed.Head));
    handler_(exchange);
    if (!exchange.responded())
      exchange.respond(500, "text/plain", "no answer\n");
    if (!exchange.keepAlive()) break;
  }
  // The server waits for this thread: nothing of it may be touched after
  // the notification.
  if (!stopping_) drainBeforeClose(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  close(fd);
  open_.erase(fd);
  idle_.notify_all();
}

}  // namespace quav
