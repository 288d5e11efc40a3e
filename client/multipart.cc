// Tested by tests/client/multipart_test.cc.
#include "client/multipart.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "probe/text.h"

namespace quav {

namespace {

// Quotes and backslashes would end a quoted parameter early.
std::string escapeQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string randomBoundary() {
  unsigned char bytes[30] = {};
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled < sizeof bytes) {
    // Without the kernel's source (a very old kernel) the boundary need
    // only be unlikely to occur in the reports, not secret.
    uint64_t seed = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (size_t i = filled; i < sizeof bytes; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      bytes[i] = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string hex;
  for (unsigned char byte : bytes) hex += strprintf("%02x", byte);
  return hex;
}

void MultipartForm::startPart() {
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "\r\n";
}

void MultipartForm::addField(std::string_view name, std::string_view value) {
  startPart();
  body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) +
           "\"\r\n\r\n";
  body_ += value;
}

void MultipartForm::addFile(std::string_view name, std::string_view file_name,
                            std::string_view content) {
  startPart();
  body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) +
           "\"; filename=\"" + escapeQuotes(file_name) + "\"\r\n";
  body_ += "Content-Type: application/octet-stream\r\n\r\n";
  body_ += content;
}

std::string MultipartForm::finish() {
  if (!body_.empty()) body_ += "\r\n";
  body_ += "--" + boundary_ + "--\r\n";
  return std::move(body_);
}

std::string MultipartForm::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

}  // namespace quav
