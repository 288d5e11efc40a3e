// Tested by tests/client/http_request_test.cc.
#include "client/http_request.h"

#include <charconv>

#include "probe/text.h"

namespace quav {
namespace {

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!tokenChar(c)) return false;
  return true;
}

// Visible ASCII only: a target never holds blanks, controls or raw 8-bit
// bytes (those are sent percent-encoded).
bool visible(std::string_view text) {
  for (char c : text)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

bool fieldValue(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < ' ' && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

ParsedHead refuse(int status, std::string reason) {
  return {.Status = status, .Reason = std::move(reason)};
}

// Splits `head` into lines, each without its CR LF or LF.
std::vector<std::string_view> headLines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

ParsedHead parseRequestLine(std::string_view line) {
  ParsedHead parsed;
  size_t first = line.find(' ');
  size_t second =
      first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos ||
      line.find(' ', second + 1) != std::string_view::npos)
    return refuse(400, "malformed request line");
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!token(method)) return refuse(400, "malformed method");
  if (target.size() > kMaxRequestTargetBytes)
    return refuse(414, "request target too long");
  if (target.empty() || !visible(target))
    return refuse(400, "malformed request target");
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!startsWith(version, "HTTP/") || version.size() != 8 ||
      !digit(version[5]) || version[6] != '.' || !digit(version[7]))
    return refuse(400, "malformed version");
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return refuse(505, "unsupported version");
  parsed.Head.Method = method;
  parsed.Head.Target = target;
  parsed.Head.Version = version;
  parsed.Head.KeepAlive = version == "HTTP/1.1";
  return parsed;
}

// Takes one header line into `head`; a refusal when it is bad.
ParsedHead addHeader(std::string_view line, HttpRequestHead& head) {
  if (line.front() == ' ' || line.front() == '\t')
    return refuse(400, "folded header line");
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !token(line.substr(0, colon)))
    return refuse(400, "malformed header line");
  std::string name = toLower(line.substr(0, colon));
  std::string_view value = trimSpace(line.substr(colon + 1));
  if (!fieldValue(value)) return refuse(400, "control byte in a header");
  if (name == "transfer-encoding")
    return refuse(501, "transfer codings are not taken");
  if (name == "content-length") {
    uint64_t length = 0;
    auto [end, ec] =
        std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || ec != std::errc() ||
        end != value.data() + value.size() ||
        (head.HasContentLength && head.ContentLength != length))
      return refuse(400, "bad Content-Length");
    head.ContentLength = length;
    head.HasContentLength = true;
  } else if (name == "host" && !headerValue(head, "host").empty()) {
    return refuse(400, "more than one Host");
  }
  head.Headers.emplace_back(std::move(name), std::string(value));
  return {};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t requestHeadEnd(std::string_view buffer) {
  for (size_t i = buffer.find('\n'); i != std::string_view::npos;
       i = buffer.find('\n', i + 1)) {
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n')
      return i + 3;
  }
  return std::string_view::npos;
}

ParsedHead parseRequestHead(std::string_view head) {
  if (head.size() > kMaxRequestHeadBytes)
    return refuse(431, "request head too long");
  if (head.find('\0') != std::string_view::npos)
    return refuse(400, "NUL byte in the request head");
  std::vector<std::string_view> lines = headLines(head);
  if (lines.empty()) return refuse(400, "empty request");
  if (lines.size() - 1 > kMaxRequestHeaders)
    return refuse(431, "too many headers");
  ParsedHead parsed = parseRequestLine(lines[0]);
  if (parsed.Status != 0) return parsed;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) return refuse(400, "malformed header line");
    if (ParsedHead bad = addHeader(lines[i], parsed.Head); bad.Status != 0)
      return bad;
  }
  HttpRequestHead& h = parsed.Head;
  if (h.Version == "HTTP/1.1" && headerValue(h, "host").empty())
    return refuse(400, "no Host header");
  std::string connection = toLower(headerValue(h, "connection"));
  for (const std::string& option : split(connection, ',')) {
    std::string word = trimmed(option);
    if (word == "close") h.KeepAlive = false;
    if (word == "keep-alive") h.KeepAlive = true;
  }
  return parsed;
}

std::string headerValue(const HttpRequestHead& head, std::string_view name) {
  for (const auto& [key, value] : head.Headers)
    if (key == name) return value;
  return "";
}

Result<std::string> requestPath(std::string_view target) {
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  if (raw.empty() || raw.front() != '/') return {.error = Error{"not a path"}};
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      int high = i + 2 < raw.size() ? hexDigit(raw[i + 1]) : -1;
      int low = high < 0 ? -1 : hexDigit(raw[i + 2]);
      if (low < 0) return {.error = Error{"bad percent escape"}};
      c = static_cast<char>(high * 16 + low);
      if (c == '/') return {.error = Error{"escaped slash"}};
      i += 2;
    }
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
      return {.error = Error{"control byte in path"}};
    path += c;
  }
  for (const std::string& segment : split(path, '/'))
    if (segment == "." || segment == "..")
      return {.error = Error{"dot segment in path"}};
  return {.value = std::move(path)};
}

const char* statusReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace quav
