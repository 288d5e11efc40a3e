// Property: a text placed in any field of the run comes out of both HTML
// pages escaped. Each text is framed by \x01 and \x02 (taken out of the
// text first); between the frames no "<" may appear, and every "&" must
// begin an entity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fuzz/fuzz_run.h"
#include "fuzz/fuzz_support.h"
#include "report/report_writer.h"

namespace {
constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxTexts = 64;
constexpr char kOpen = '\x01', kClose = '\x02';

std::string framed(std::string text) {
  std::erase_if(text, [](char c) { return c == kOpen || c == kClose; });
  return kOpen + text + kClose;
}

bool escapedInsideFrames(const std::string& page) {
  bool inside = false;
  for (size_t i = 0; i < page.size(); ++i) {
    char c = page[i];
    if (c == kOpen || c == kClose) {
      inside = c == kOpen;
    } else if (inside && c == '<') {
      return false;
    } else if (inside && c == '&') {
      std::string_view rest = std::string_view(page).substr(i);
      bool entity = false;
      for (const char* name : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"})
        entity = entity || rest.starts_with(name);
      if (!entity) return false;
    }
  }
  return true;
}

std::string readPage(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> texts =
      quav::fuzz::splitFields(quav::fuzz::asText(data, size), kMaxTexts);
  for (std::string& text : texts) text = framed(std::move(text));
  quav::DiagnosticRun run = quav::fuzz::fuzzedRun(texts);
  auto written = quav::WriteReports(run, quav::fuzz::scratchRoot(), "");
  if (written.error) std::abort();
  for (const std::string& path :
       {written.value.TestResults, written.value.SystemInfo})
    if (!escapedInsideFrames(readPage(path))) std::abort();
  return 0;
}
