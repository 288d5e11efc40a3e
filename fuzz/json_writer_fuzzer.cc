// Property: whatever texts a run holds, raw-data.json as the JSON writer
// emits it parses back as JSON (nlohmann rejects invalid UTF-8), and a text
// that was valid UTF-8 comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_run.h"
#include "fuzz/fuzz_support.h"
#include "probe/json_writer.h"
#include "probe/text.h"

namespace {
constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxTexts = 64;

bool validUTF8(std::string_view text) {
  uint32_t rune = 0;
  for (size_t i = 0, n = 0; i < text.size(); i += n)
    if ((n = quav::decodeUTF8(text, i, rune)) == 0) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> texts =
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), kMaxTexts);
  quav::DiagnosticRun run = quav::fuzz::fuzzedRun(texts);
  std::string written = quav::writeJson(quav::toValue(run));
  nlohmann::json parsed = nlohmann::json::parse(written, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  // The run's first text is its product name.
  if (validUTF8(texts[0]) && parsed["product_name"] != texts[0]) std::abort();
  return 0;
}
