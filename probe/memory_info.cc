// Tested by tests/probe/memory_info_test.cc.
#include "probe/memory_info.h"

#include "probe/host.h"
#include "probe/readers.h"
#include "probe/text.h"

namespace quav {

// Turns the kernel's memory text into a map from figure name to bytes. memInfo reads the file and
// passes its text to parseMemInfo, and memoryFigure looks names up in the result, so an unreadable
// file and an absent figure both come out as 0.
MemoryFigures parseMemInfo(std::string_view text) {
  MemoryFigures figures;
  for (const std::string& line : split(text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::vector<std::string> words =
        fields(std::string_view(line).substr(colon + 1));
    if (words.empty()) continue;
    uint64_t kib = parseUint(words[0]);
    uint64_t bytes = 0;
    // A hostile or corrupt figure must not wrap round to a small one.
    if (__builtin_mul_overflow(kib, uint64_t{1024}, &bytes)) bytes = UINT64_MAX;
    // The name is the text before the colon. If a name occurs twice, the later line wins.
    figures[line.substr(0, colon)] = bytes;
  }
  return figures;
}

MemoryFigures memInfo() {
  std::string text;
  if (!readFile(hostPath("/proc/meminfo"), text)) return {};
  return parseMemInfo(text);
}

uint64_t memoryFigure(const MemoryFigures& figures, const std::string& name) {
  auto it = figures.find(name);
  return it == figures.end() ? 0 : it->second;
}

}  // namespace quav
