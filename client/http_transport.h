// HTTPS requests through libcurl: certificates always verified (against
// SSL_CERT_FILE / SSL_CERT_DIR when the environment names them, else the
// distribution's own roots, see client/ca_roots.h), proxies from the
// environment, one total time limit that covers every redirect, and a cap
// on how much of an answer is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/multipart.h"
#include "probe/errors.h"

namespace quav {

// At most this much of a response body is read (2 MiB); the rest is left
// unread and the transfer stopped.
inline constexpr size_t kMaxResponseBytes = 2 * 1024 * 1024;
// Redirects followed before a request gives up.
inline constexpr int kMaxRedirects = 10;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method;
  std::string URL;  // absolute https:// URL
  HeaderList Headers{};
  // Credentials: sent only while the request stays on the host and port of
  // `URL`, never after a redirect elsewhere.
  HeaderList HostBoundHeaders{};
  bool HasBody = false;
  std::string Body{};
  // When not empty (with HasBody), the body is this multipart form, sent
  // with its own Content-Type, and `Body` is not used.
  std::vector<FormPart> Form{};
  // When set, asked about once a second or more often while the request
  // runs (connecting and waiting included); once it returns true the
  // request is given up with the error `METHOD "url": stopped`.
  std::function<bool()> Cancelled{};
};

struct HttpResponse {
  long Status = 0;
  std::string Body{};  // at most kMaxResponseBytes
};

// Returns an error unless `url` parses and its scheme is https; the message
// names the refused URL.
Error checkHttpsURL(std::string_view url);

// False when `value` holds a byte that cannot appear in a header value
// (control characters other than tab), which would let it add headers.
bool validHeaderValue(std::string_view value);

// Sends `request`, following up to kMaxRedirects redirects (301, 302, 303
// change the method to GET and drop the body; 307, 308 keep both), each to
// an https URL only, all within `limit`. A failure to connect, send or
// receive the response headers is an error `METHOD "url": reason`; once the
// headers are in, a failure while reading the body is ignored and what was
// read is returned.
Result<HttpResponse> sendRequest(const HttpRequest& request,
                                 std::chrono::milliseconds limit);

}  // namespace quav
