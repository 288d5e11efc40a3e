// Tested by tests/probe/devices_sysfs_test.cc.
#include "probe/devices_sysfs.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "probe/text.h"

namespace quav {
namespace {
// The error number comes in as an argument, so it is read before the string work here can change
// errno.
Error systemError(const char* action, const std::string& path, int code) {
  std::string reason = std::strerror(code);
  // Messages are lower-case phrases; strerror capitalises its first word.
  if (!reason.empty()) reason[0] = toLower(reason.substr(0, 1))[0];
  return Error{std::string(action) + " " + path + ": " + reason};
}
}  // namespace

Result<std::vector<std::string>> listEntries(const std::string& path) {
  // Closes the directory on every return path. A null handle skips closedir, so errno from opendir
  // is still intact for the message.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (!dir) return {.error = systemError("open", path, errno)};
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; errno tells.
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (!entry) break;
    // Copied at once, because the next readdir may overwrite the entry.
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Nothing after the last readdir touches errno. On failure the names gathered so far are
  // discarded, so a caller never takes a partial listing for a full one.
  if (errno != 0) return {.error = systemError("read", path, errno)};
  std::sort(names.begin(), names.end());
  return {.value = std::move(names)};
}

std::string resolvedLinkName(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> target(realpath(path.c_str(), nullptr),
                                                &free);
  if (!target) return {};
  std::string resolved = target.get();
  size_t slash = resolved.rfind('/');
  return slash == std::string::npos ? resolved : resolved.substr(slash + 1);
}

}  // namespace quav
