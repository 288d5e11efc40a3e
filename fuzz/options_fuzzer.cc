// The command line: the option parser and the session code it selects.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/options.h"
#include "fuzz/fuzz_support.h"
#include "model/session_code.h"

namespace {
// A command line of a few dozen short arguments covers every rule.
constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxArguments = 64;
}  // namespace

// Arguments are the input's NUL-separated pieces, as the kernel hands them
// over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) std::abort();
  std::vector<std::string> args =
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), kMaxArguments);
  quav::ParsedOptions parsed = quav::parseOptions(args, sink);
  if (parsed.Stop) return 0;
  (void)quav::normalizeCode(quav::selectedCode(parsed.Values));
  return 0;
}
