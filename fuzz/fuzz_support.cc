/*
 * Cuts one fuzz input into several texts and keeps a directory tree on disk where they can take
 * the place of system files. The tree is made on the first use of scratchRoot and shared by all
 * inputs of the process, so a file stays until a later call overwrites or removes it. Failing to
 * create the root or to write a file aborts the process.
 */
#include "fuzz/fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace quav::fuzz {

// The result has at least one piece, even for empty input; "a\0b\0c" with limit 2 gives "a" and
// "b\0c".
std::vector<std::string> splitFields(std::string_view text, size_t limit) {
  std::vector<std::string> pieces;
  while (pieces.size() + 1 < limit) {
    size_t at = text.find('\0');
    if (at == std::string_view::npos) break;
    pieces.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.emplace_back(text);
  return pieces;
}

namespace {
void removeScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchRoot(), ignored);
}

[[noreturn]] void scratchFailure(const std::string& path) {
  std::perror(path.c_str());
  std::abort();
}
}  // namespace

const std::string& scratchRoot() {
  static const std::string root = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) base = tmp;
    std::string pattern = base + "/quav-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) scratchFailure(pattern);
    return pattern;
  }();
  // Registered after `root` is built, so at exit removeScratch runs before that string is
  // destroyed.
  static const bool registered = std::atexit(removeScratch) == 0;
  (void)registered;
  return root;
}

void writeScratchFile(const std::string& path, std::string_view content) {
  // Joined as plain text, so `path` has to start with a slash; the path operator / would drop the
  // root for such a path.
  std::filesystem::path full = scratchRoot() + path;
  std::error_code error;
  std::filesystem::create_directories(full.parent_path(), error);
  FILE* file = std::fopen(full.c_str(), "wb");
  if (file == nullptr) scratchFailure(full);
  size_t written = std::fwrite(content.data(), 1, content.size(), file);
  // fclose writes out what is still buffered, so a full disk may show only here.
  if (std::fclose(file) != 0 || written != content.size()) scratchFailure(full);
}

void placeScratchFile(const std::string& path, const std::string* content) {
  if (content != nullptr) {
    writeScratchFile(path, *content);
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(scratchRoot() + path, ignored);
}

void placeScratchFiles(const std::string& dir,
                       std::span<const char* const> files,
                       const std::vector<std::string>& fields, size_t first) {
  for (size_t i = 0; i < files.size(); ++i)
    placeScratchFile(dir + files[i],
                     first + i < fields.size() ? &fields[first + i] : nullptr);
}

}  // namespace quav::fuzz
