// The server's answers: the session document as FetchConfig decodes and
// maps it, and an error body as apiError reads it.
#include <cstddef>
#include <cstdint>

#include "client/api_client.h"
#include "client/json_decode.h"
#include "fuzz/fuzz_support.h"

namespace {
// The client refuses bodies over 2 MiB; far smaller inputs reach every
// branch, and larger ones would only time the JSON library.
constexpr size_t kMaxInput = 256 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view body = quav::fuzz::asText(data, size);
  quav::SessionDocument doc;
  const auto fields = quav::sessionDocumentFields(doc);
  if (!quav::decodeJson(body, fields))
    (void)quav::mapSession(doc, "AB12C", "https://server.example:8443");
  (void)quav::apiError(500, body);
  return 0;
}
