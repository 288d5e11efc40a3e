// Helpers shared by the fuzz targets: cutting one input into several texts
// and a scratch host tree for the readers that take files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quav::fuzz {

// The input as text.
inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at NUL bytes into at most `limit` pieces; the last piece
// keeps any further NULs. Seeds are fixture files joined by NULs.
std::vector<std::string> splitFields(std::string_view text, size_t limit);

// A private directory under TMPDIR (else /dev/shm, else /tmp), made once per
// process and removed at exit: the host root of the targets whose readers
// open files.
const std::string& scratchRoot();

// Writes `content` to the scratch root + `path`, making the directories on the
// way; aborts when the scratch tree cannot be written, which is no finding.
void writeScratchFile(const std::string& path, std::string_view content);

// Writes the file when `content` is given, removes it otherwise, so an
// input can also leave a file missing.
void placeScratchFile(const std::string& path, const std::string* content);

// Places `dir` + files[i] from fields[first + i], or leaves it absent when
// the input has no such field.
void placeScratchFiles(const std::string& dir,
                       std::span<const char* const> files,
                       const std::vector<std::string>& fields, size_t first = 0);

}  // namespace quav::fuzz
