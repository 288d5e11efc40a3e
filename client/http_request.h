// The head of an HTTP/1.x request as the bench server reads it: request
// line and headers, each bounded, and the path of a request target. Pure
// functions over outside text (a PC on the bench, or anything else on its
// network): every input gives a head or the status to refuse it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/errors.h"

namespace quav {

// The longest request head read (request line and headers), the longest
// request target and the most header lines taken.
inline constexpr size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr size_t kMaxRequestTargetBytes = 2048;
inline constexpr size_t kMaxRequestHeaders = 64;

struct HttpRequestHead {
  std::string Method;   // "GET"
  std::string Target;   // "/boot/vmlinuz?x=1", as sent
  std::string Version;  // "HTTP/1.1" or "HTTP/1.0"
  // Header names in lower case, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> Headers{};
  uint64_t ContentLength = 0;
  bool HasContentLength = false;
  bool KeepAlive = true;  // the connection may take another request
};

struct ParsedHead {
  HttpRequestHead Head{};
  int Status = 0;        // 0: a good head; else the status to answer with
  std::string Reason{};  // why it was refused
};

// Where a head ends in `buffer`: the offset just past its blank line
// ("\r\n\r\n", or "\n\n" from a client that ends lines with LF alone);
// npos while it has not ended.
size_t requestHeadEnd(std::string_view buffer);

// Parses a complete head (as requestHeadEnd() delimits it). Refuses with 400
// a malformed request line or header, folded header lines, a bad or doubled
// Content-Length, a missing Host on HTTP/1.1; 414 a target longer than
// kMaxRequestTargetBytes; 431 a head longer than kMaxRequestHeadBytes or
// with more than kMaxRequestHeaders headers; 501 a Transfer-Encoding (bodies
// come with their length here); 505 a version other than HTTP/1.0 and 1.1.
ParsedHead parseRequestHead(std::string_view head);

// The value of header `name` (lower case); "" when absent.
std::string headerValue(const HttpRequestHead& head, std::string_view name);

// The path of an origin-form target, percent-decoded, without its query:
// "/boot/vmlinuz?x" -> "/boot/vmlinuz". Errors for a target that is not a
// path, a bad escape, an escaped "/", a NUL or control byte, and any "."
// or ".." segment.
Result<std::string> requestPath(std::string_view target);

// The reason phrase of a status the server sends ("Not Found"); "Unknown"
// for others.
const char* statusReason(int status);

}  // namespace quav
