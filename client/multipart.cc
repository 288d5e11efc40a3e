// Tested by tests/client/session_test.cc, through the report upload.
#include "client/multipart.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quav {

namespace {

// Takes the next bytes at Source.Offset, never more than the announced Size leaves: with Size 10,
// Offset 8 and a 16384-byte buffer it asks for 2. The call after that returns 0, which libcurl
// takes as the end of the part, so bytes appended to the file meanwhile are not sent.
size_t readPart(char* buffer, size_t size, size_t count, void* arg) {
  auto& source = *static_cast<MimeBody::Source*>(arg);
  const FormPart& part = *source.Part;
  // The min stops the unsigned subtraction from wrapping when a seek has moved Offset beyond Size.
  const uint64_t left = part.Size - std::min(part.Size, source.Offset);
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, left));
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = pread(part.Fd, buffer, want, static_cast<off_t>(source.Offset));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The size was announced up front: a file that ends early cannot be
    // sent as it stands.
    *source.Failure =
        Error{"read " + part.Path + ": " +
              (n < 0 ? std::strerror(errno) : "unexpected end of file")};
    return CURL_READFUNC_ABORT;
  }
  source.Offset += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

// libcurl calls this to rewind a part when the body has to be sent again. Moving Offset is enough,
// because pread does not use the descriptor's own position.
int seekPart(void* arg, curl_off_t offset, int origin) {
  auto& source = *static_cast<MimeBody::Source*>(arg);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  source.Offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

// Each early return leaves ok_ false, and the destructor frees whatever was built. File parts are
// kept as pointers into `parts`, so that vector must stay alive and unchanged until the transfer
// ends.
MimeBody::MimeBody(CURL* easy, const std::vector<FormPart>& parts)
    : mime_(curl_mime_init(easy)) {
  if (mime_ == nullptr) return;
  // Reserved up front: libcurl keeps pointers to these entries.
  sources_.reserve(parts.size());
  for (const FormPart& part : parts) {
    curl_mimepart* added = curl_mime_addpart(mime_);
    if (added == nullptr ||
        curl_mime_name(added, part.Name.c_str()) != CURLE_OK)
      return;
    CURLcode rc = CURLE_OK;
    if (part.Fd < 0) {
      rc = curl_mime_data(added, part.Text.data(), part.Text.size());
    } else {
      sources_.push_back({.Part = &part, .Offset = 0, .Failure = &error_});
      rc = curl_mime_data_cb(added, static_cast<curl_off_t>(part.Size),
                             readPart, seekPart, nullptr, &sources_.back());
      if (rc == CURLE_OK) rc = curl_mime_filename(added, part.FileName.c_str());
      if (rc == CURLE_OK) rc = curl_mime_type(added, part.ContentType.c_str());
    }
    if (rc != CURLE_OK) return;
  }
  ok_ = curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime_) == CURLE_OK;
}

MimeBody::~MimeBody() { curl_mime_free(mime_); }

}  // namespace quav
