// A small HTTPS server on 127.0.0.1 for tests of the server client and of
// whole sessions: one connection at a time, HTTP/1.1, one request per
// connection. Its certificate (CN and subjectAltName IP:127.0.0.1 and
// DNS:localhost) is made once per test process and trusted through
// SSL_CERT_FILE while a server exists; proxies are bypassed for loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace quav::testing {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::string Host;    // the Host header
  TestHeaders Headers;
  std::string Body;
  // The first header of that name (any letter case), "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct TestResponse {
  int Status = 200;
  std::string Body{};
  TestHeaders Headers{};  // Content-Length and Connection are added
  // Waited before anything is sent (cut short when the server stops).
  std::chrono::milliseconds Delay{0};
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// A JSON answer: status `status`, Content-Type application/json.
TestResponse jsonResponse(std::string body, int status = 200);

class HttpsTestServer {
 public:
  // Starts listening on a free loopback port; `handler` answers every
  // request, on the server's own thread.
  explicit HttpsTestServer(TestHandler handler);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }
  // Every request received so far, in order.
  std::vector<TestRequest> requests() const;

  // The PEM file of the test certificate.
  static std::string certificateFile();

 private:
  void serve();
  void handle(int fd);

  TestHandler handler_;
  ScopedEnv cert_file_, no_proxy_, no_proxy_upper_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<TestRequest> requests_;
  std::thread thread_;
};

}  // namespace quav::testing
