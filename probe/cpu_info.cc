// Tested by tests/probe/cpu_info_test.cc.
#include "probe/cpu_info.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

#include "probe/host.h"
#include "probe/text.h"

namespace quav {
namespace {

// The kernel's error text in the lower-case form of our messages.
std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

// Counts the processors in the affinity set, growing the mask for machines
// with more than the default 1024 processors.
int affinityCount() {
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    int rc = sched_getaffinity(0, bytes, set);
    int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    int error = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : 1;
    if (error != EINVAL) break;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 && online < (1 << 20) ? static_cast<int>(online) : 1;
}

// Taken while static objects are initialised, before main runs.
const int kStartupProcessors = affinityCount();

}  // namespace

int logicalProcessorCount() {
  // Zero only when another static initialiser asks before ours has run.
  return kStartupProcessors > 0 ? kStartupProcessors : affinityCount();
}

Result<std::string> readCPUInfo() {
  constexpr char kPath[] = "/proc/cpuinfo";
  int fd = open(hostPath(kPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {
        .error = {strprintf("open %s: %s", kPath, errnoText(errno).c_str())}};
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      return {
          .error = {strprintf("read %s: %s", kPath, errnoText(error).c_str())}};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return {.value = std::move(text)};
}

}  // namespace quav
