// Tested by tests/probe/host_test.cc.
#include "probe/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "probe/text.h"

namespace quav {
namespace {
// A function-local static is built on first use, so the root is valid even for a caller that runs
// during static initialisation.
std::string& rootStorage() {
  static std::string root = "/";
  return root;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  // Directories often carry the execute bit too, so the regular-file test is needed besides
  // access.
  return S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}
}  // namespace

void setHostRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // An empty root means "/". Stored roots otherwise have no trailing slash, which hostPath relies
  // on when it joins.
  rootStorage() = root.empty() ? "/" : std::move(root);
}

const std::string& hostRoot() { return rootStorage(); }

std::string hostPath(std::string_view path) {
  const std::string& root = rootStorage();
  // Prefixing "/" would turn "/proc/cpuinfo" into "//proc/cpuinfo", so the path is returned
  // unchanged.
  if (root == "/") return std::string(path);
  std::string out = root;
  if (!startsWith(path, "/")) out += '/';
  out += path;
  return out;
}

std::string lookPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos)
    return isExecutableFile(name) ? name : std::string();
  // getenv returns null when PATH is unset; that is treated as an empty list, so nothing is found.
  const char* env = std::getenv("PATH");
  std::string path_list = env ? env : "";
  for (const std::string& dir : split(path_list, ':')) {
    // An empty or relative PATH element would run whatever lies in the
    // working directory as root; only absolute directories are searched.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    // The first match wins, so the order of PATH decides between tools of the same name.
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace quav
