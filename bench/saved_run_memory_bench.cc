// Memory of reading a saved run's raw-data.json before its upload: run
// documents of the shapes that cost the most to hold parsed (a wide list of
// empty objects, small objects with an empty list each, deep nesting) are
// read by readTopLevelMembers, as openSavedRun does, and, as the baseline
// measured in the same run, parsed whole into a Value, as the upload once
// did. Each reading runs in a forked child so that only its own peak
// resident size counts; the figures are each peak over the document's size
// and the whole parse's peak over the member reader's (target: the member
// reader within 2 x the document + 64 MiB, whatever its shape).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/saved_run.h"
#include "client/json_decode.h"
#include "probe/storage_io.h"

namespace quav {
namespace {

constexpr size_t kBytes = 8u << 20;
constexpr double kMiB = 1024.0 * 1024.0;

std::string document(const std::string& results) {
  return R"({"product_name":"QUAV Diagnostics Linux","mode":"gpu",)"
         R"("session_code":"OFFLINE","computer_name":"bench-7",)"
         R"("overall_status":"PASS","service_conclusion":"Ready",)"
         R"("results":)" +
         results + "}";
}

std::string repeated(const std::string& item) {
  std::string text = "[";
  while (text.size() < kBytes) text += item;
  text.back() = ']';
  return text;
}

// The peak resident size, in KiB, of a child that runs `read` on `path`
// after writing nothing else of its own; -1 when the reading failed.
long childPeakKiB(const std::function<bool()>& read) {
  pid_t pid = fork();
  if (pid == 0) _exit(read() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

int run() {
  char dir[] = "/tmp/quav-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/raw-data.json";
  struct Cleanup {
    const char* dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  const struct {
    const char* what;
    std::function<std::string()> results;
  } shapes[] = {
      {"wide {}", [] { return repeated("{},"); }},
      {"{\"a\":[]} each", [] { return repeated("{\"a\":[]},"); }},
      {"deep",
       [] {
         return std::string(kBytes / 2, '[') + std::string(kBytes / 2, ']');
       }},
  };
  int failures = 0;
  for (const auto& shape : shapes) {
    // Written by a child, so that the readers' parent holds none of it.
    if (childPeakKiB([&] {
          std::ofstream(path, std::ios::binary) << document(shape.results());
          return true;
        }) < 0)
      return 1;
    const double size = static_cast<double>(std::filesystem::file_size(path));
    const long idle = childPeakKiB([] { return true; });
    const long members = childPeakKiB([&] {
      FileHandle file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      return !readTopLevelMembers(file, path, static_cast<uint64_t>(size),
                                  {"computer_name", "results"})
                  .error;
    });
    const long whole = childPeakKiB([&] {
      Result<std::string> text = readWholeFile(path);
      return !text.error && !parseJsonValue(text.value).error;
    });
    if (members < 0) return 1;
    const double member_mib = (members - idle) / 1024.0;
    if (whole < 0) {
      // The whole parse could not take it at all (too deep to hold).
      std::printf(
          "%-16s document %.1f MiB: member reader %.1f MiB (%.2f x "
          "the document), whole parse failed\n",
          shape.what, size / kMiB, member_mib, member_mib * kMiB / size);
      continue;
    }
    const double whole_mib = (whole - idle) / 1024.0;
    std::printf(
        "%-16s document %.1f MiB: member reader %.1f MiB (%.2f x the "
        "document), whole parse %.1f MiB (%.1f x); whole / member reader "
        "%.1f\n",
        shape.what, size / kMiB, member_mib, member_mib * kMiB / size,
        whole_mib, whole_mib * kMiB / size, whole_mib / member_mib);
    if (member_mib * kMiB > 2 * size + 64 * kMiB) ++failures;
  }
  return failures == 0 ? 0 : 2;
}

}  // namespace
}  // namespace quav

int main() { return quav::run(); }
