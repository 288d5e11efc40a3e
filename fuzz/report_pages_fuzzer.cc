// Properties: a text placed in any field of the run comes out of both HTML
// pages escaped, and no page carries a control character other than tab,
// line feed and carriage return, nor a bidirectional control (U+202A to
// U+202E, U+2066 to U+2069). Each text is framed by U+E000 and U+E001,
// private-use characters that the escaping keeps (the byte 0xEE is taken out
// of the text first, so no frame comes from the input); between the frames
// no "<" may appear, and every "&" must begin an entity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/fuzz_run.h"
#include "fuzz/fuzz_support.h"
#include "report/report_writer.h"

namespace {
constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxTexts = 64;
constexpr std::string_view kOpen = "\xEE\x80\x80", kClose = "\xEE\x80\x81";

std::string framed(std::string text) {
  std::erase(text, '\xEE');
  return std::string(kOpen) + text + std::string(kClose);
}

bool escapedInsideFrames(const std::string& page) {
  bool inside = false;
  for (size_t i = 0; i < page.size(); ++i) {
    char c = page[i];
    std::string_view rest = std::string_view(page).substr(i);
    if (rest.starts_with(kOpen) || rest.starts_with(kClose)) {
      inside = rest.starts_with(kOpen);
      i += kOpen.size() - 1;
    } else if (inside && c == '<') {
      return false;
    } else if (inside && c == '&') {
      bool entity = false;
      for (const char* name : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"})
        entity = entity || rest.starts_with(name);
      if (!entity) return false;
    }
  }
  return true;
}

// True when the page holds a control character other than tab, line feed
// and carriage return, or a bidirectional control.
bool hasControls(const std::string& page) {
  for (size_t i = 0; i < page.size(); ++i) {
    auto c = static_cast<unsigned char>(page[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
      return true;
    if (c == 0xC2 && i + 1 < page.size()) {  // U+0080..U+009F
      auto next = static_cast<unsigned char>(page[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    if (c == 0xE2 && i + 2 < page.size()) {
      auto b1 = static_cast<unsigned char>(page[i + 1]);
      auto b2 = static_cast<unsigned char>(page[i + 2]);
      if (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) return true;
      if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;
    }
  }
  return false;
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
       {written.value.TestResults, written.value.SystemInfo}) {
    std::string page = readPage(path);
    if (!escapedInsideFrames(page) || hasControls(page)) std::abort();
  }
  return 0;
}
