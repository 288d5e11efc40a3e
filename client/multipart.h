// A multipart/form-data body assembled in memory.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quav {

// Returns 60 hexadecimal digits from the kernel's random source.
std::string randomBoundary();

class MultipartForm {
 public:
  explicit MultipartForm(std::string boundary = randomBoundary())
      : boundary_(std::move(boundary)) {}

  // Adds a text field.
  void addField(std::string_view name, std::string_view value);
  // Adds a file part with content type application/octet-stream.
  void addFile(std::string_view name, std::string_view file_name,
               std::string_view content);
  // Writes the closing delimiter and returns the whole body.
  std::string finish();
  // "multipart/form-data; boundary=..."
  std::string contentType() const;

 private:
  void startPart();
  std::string boundary_;
  std::string body_;
};

}  // namespace quav
