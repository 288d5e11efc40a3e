// A multipart/form-data body that libcurl assembles while it sends: text
// fields from memory, file parts read from their open descriptors with
// positioned reads as the transfer goes, so a report is never held in
// memory whole and never opened again by name.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "probe/errors.h"

namespace quav {

// One part of a form, in the order sent.
struct FormPart {
  std::string Name;
  std::string Text{};  // a text field's value
  // A file part: the file name and content type sent, and the descriptor
  // its `Size` bytes are read from (from offset 0); `Path` names it in
  // errors. Fd -1 makes a text field.
  std::string FileName{};
  std::string ContentType{};
  int Fd = -1;
  uint64_t Size = 0;
  std::string Path{};
};

// The form of one transfer, set as the POST body of `easy`. Must outlive
// the transfer: destroy it after the easy handle.
class MimeBody {
 public:
  MimeBody(CURL* easy, const std::vector<FormPart>& parts);
  ~MimeBody();
  MimeBody(const MimeBody&) = delete;
  MimeBody& operator=(const MimeBody&) = delete;

  // False when libcurl could not build the form (out of memory).
  bool ok() const { return ok_; }
  // The first failure reading a file part ("read <path>: <reason>"); the
  // transfer stops there.
  const Error& readError() const { return error_; }

  // One file part's reading position; libcurl calls back with it.
  struct Source {
    const FormPart* Part;
    uint64_t Offset;
    Error* Failure;
  };

 private:
  curl_mime* mime_ = nullptr;
  std::vector<Source> sources_;
  Error error_;
  bool ok_ = false;
};

}  // namespace quav
