// Tested by tests/app/session_test.cc.
#include "app/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "runner/model/run_logger.h"

namespace quav {
namespace {

// A decimal id as sudo writes it; false for anything else.
bool parseId(const char* text, long long& id) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, id);
  return ec == std::errc() && stop == end;
}

// Changes the owner of `path` and, for a real directory, of everything
// below it. lchown never follows a link; directories are opened with
// O_NOFOLLOW so a link is never walked into.
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  (void)lchown(path.c_str(), uid, gid);
  if (!S_ISDIR(info.st_mode)) return;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    chownTree(path + "/" + name, uid, gid);
  }
  closedir(dir);
}

}  // namespace

std::string base64URL(const unsigned char* bytes, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (size - i == 1) {
    uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (size - i == 2) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
  }
  return out;
}

Result<std::string> generateClientID() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return {.error = Error{std::string("random source: ") + reason}};
  }
  return {.value = "linux-" + base64URL(bytes, sizeof bytes)};
}

void handOutputToSudoUser(const std::string& directory, RunLogger& log) {
  long long uid = 0, gid = 0;
  if (!parseId(std::getenv("SUDO_UID"), uid) ||
      !parseId(std::getenv("SUDO_GID"), gid))
    return;
  chownTree(directory, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  log.Printf("Report ownership assigned to UID %lld GID %lld.", uid, gid);
}

}  // namespace quav
