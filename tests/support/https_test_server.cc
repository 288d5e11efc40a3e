/*
 * Runs a real TLS server inside the test process, so that client code goes through its normal
 * connection, certificate and HTTP handling. The constructor makes the shared certificate if
 * needed, sets the environment, binds a port and then starts the thread. For a connection, serve()
 * sets time limits and handle() does the handshake, reads and records the request, calls the
 * handler and writes its answer. The recorded requests are shared with the test thread under mu_,
 * and stopping_ tells the server thread to finish.
 */
#include "tests/support/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "probe/text.h"

namespace quav::testing {

namespace {

// The key, certificate and TLS context shared by every server of the
// process, so that one SSL_CERT_FILE trusts them all.
struct Certificate {
  TempDir dir;
  std::string pem_path;
  SSL_CTX* ctx = nullptr;

  // Makes a self-signed certificate in memory and writes just the certificate, not the key, to the
  // PEM file. The order matters: the public key must be set before the key identifier is hashed
  // from it, and signing comes after all the fields it covers.
  Certificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("cannot make test key");
    // The stored number is one less than the version, so 2 means version 3, which is needed for
    // extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago, so a small clock difference does not make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which lets the certificate act as its own trust
    // anchor.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients connect to an IP address, which is matched against the IP entry of the alternative
    // names and not against the common name.
    for (auto [nid, text] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
          {NID_basic_constraints, "critical,CA:TRUE"},
          {NID_subject_key_identifier, "hash"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, text);
      X509_add_ext(cert, ext, -1);
      // X509_add_ext() stores a copy, so this one has to be freed here.
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0)
      throw std::runtime_error("cannot sign test certificate");
    pem_path = (dir.path() / "test-ca.pem").string();
    FILE* out = std::fopen(pem_path.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write test certificate");
    PEM_write_X509(out, cert);
    std::fclose(out);
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1)
      throw std::runtime_error("cannot set up test TLS context");
    // The context holds its own references to both, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~Certificate() { SSL_CTX_free(ctx); }
};

// Built on first use and kept until the process exits, so servers started one after another
// present the same certificate.
Certificate& certificate() {
  static Certificate shared;
  return shared;
}

bool equalFold(const std::string& a, const std::string& b) {
  return toLower(a) == toLower(b);
}

// Reads one request; false when the connection ends first.
bool readRequest(SSL* ssl, TestRequest& request) {
  std::string data;
  char buffer[16384];
  size_t header_end;
  // A request may arrive in pieces, so the search repeats after each read until the blank line is
  // in. Headers that pass 1 MiB without one are given up.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > (1 << 20)) return false;
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  // Splitting at the line feed leaves a carriage return on the lines. On the request line it sits
  // behind the HTTP version, so the method and target are free of it.
  std::vector<std::string> lines =
      split(std::string_view(data).substr(0, header_end), '\n');
  std::vector<std::string> start = fields(lines[0]);
  if (start.size() < 2) return false;
  request.Method = start[0];
  request.Target = start[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    request.Headers.emplace_back(trimmed(lines[i].substr(0, colon)),
                                 trimmed(lines[i].substr(colon + 1)));
  }
  request.Host = request.header("Host");
  // A missing header gives "", which converts to 0, so such a request has no further body to wait
  // for.
  size_t length =
      std::strtoull(request.header("Content-Length").c_str(), nullptr, 10);
  // The reads above may have gone past the headers. If 100 bytes of a 300-byte body are already
  // here, the loop fetches the other 200.
  request.Body = data.substr(header_end + 4);
  while (request.Body.size() < length) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.Body.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// The length is computed from the body and the connection is announced as closing, so handlers do
// not set either header.
void writeResponse(SSL* ssl, const TestResponse& response) {
  std::string out = strprintf("HTTP/1.1 %d Status\r\n", response.Status);
  for (const auto& [name, value] : response.Headers)
    out += name + ": " + value + "\r\n";
  out += strprintf("Content-Length: %zu\r\nConnection: close\r\n\r\n",
                   response.Body.size());
  out += response.Body;
  // A client that stops reading early makes this fail; that is fine.
  SSL_write(ssl, out.data(), static_cast<int>(out.size()));
}

}  // namespace

std::string TestRequest::header(const std::string& name) const {
  for (const auto& [key, value] : Headers)
    if (equalFold(key, name)) return value;
  return "";
}

// Tells a header sent with an empty value from an absent one, which header() answers alike.
bool TestRequest::hasHeader(const std::string& name) const {
  for (const auto& header : Headers)
    if (equalFold(header.first, name)) return true;
  return false;
}

TestResponse jsonResponse(std::string body, int status) {
  return {.Status = status,
          .Body = std::move(body),
          .Headers = {{"Content-Type", "application/json"}}};
}

std::string HttpsTestServer::certificateFile() {
  return certificate().pem_path;
}

// The certificate file exists before the variables are set and before the thread starts. The proxy
// exception is set in both spellings, since clients differ in which one they read.
HttpsTestServer::HttpsTestServer(TestHandler handler)
    : handler_(std::move(handler)),
      cert_file_("SSL_CERT_FILE", certificateFile().c_str()),
      no_proxy_("no_proxy", "127.0.0.1,localhost"),
      no_proxy_upper_("NO_PROXY", "127.0.0.1,localhost") {
  // A client that hangs up mid-answer must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the system picks a free one, and getsockname() reads back which.
  // This lets several servers or test runs coexist.
  socklen_t size = sizeof addr;
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses listen_fd_ at once and a throw above must not leave a
  // running thread behind. Clients may connect from here on, as the socket is already listening.
  thread_ = std::thread([this] { serve(); });
}

// The flag is set first so that a waiting delay ends and the loop does not go round again. The
// descriptor is closed after the join, so its number cannot be reused while the thread might still
// accept on it.
HttpsTestServer::~HttpsTestServer() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  thread_.join();
  close(listen_fd_);
}

std::string HttpsTestServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy made under the lock, so the caller can examine it while the server goes on
// recording.
std::vector<TestRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsTestServer::serve() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // An interrupted call or a client that gave up early is no reason to stop. Other errors end
    // the thread, including the one caused by the shutdown in the destructor.
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A silent client must not hold the server forever.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    handle(fd);
    close(fd);
  }
}

void HttpsTestServer::handle(int fd) {
  SSL* ssl = SSL_new(certificate().ctx);
  SSL_set_fd(ssl, fd);
  TestRequest request;
  // A failed handshake or a half-sent request is neither recorded nor answered, so requests()
  // holds complete ones.
  if (SSL_accept(ssl) == 1 && readRequest(ssl, request)) {
    {
      // The lock covers just the recording. The handler runs without it and may call requests(),
      // where it will already find the current request.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    TestResponse response = handler_(request);
    // Sleeps in steps of 10 ms so that a stop is noticed soon. A delay of 25 ms takes 3 steps.
    for (auto waited = std::chrono::milliseconds(0);
         waited < response.Delay && !stopping_;
         waited += std::chrono::milliseconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stopping_) writeResponse(ssl, response);
    SSL_shutdown(ssl);
  }
  // Does not close the socket, which serve() does afterwards.
  SSL_free(ssl);
  // OpenSSL keeps its errors in a queue per thread. Leftovers from a failed handshake could be
  // mistaken for errors of the next connection.
  ERR_clear_error();
}

}  // namespace quav::testing
