// A request as a PC on the bench network (or anything else there) sends
// it: the head's end, the head itself and its target's path.
#include <cstddef>
#include <cstdint>

#include "client/http_request.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * quav::kMaxRequestHeadBytes) return 0;
  std::string text(quav::fuzz::asText(data, size));
  size_t end = quav::requestHeadEnd(text);
  quav::ParsedHead parsed = quav::parseRequestHead(
      end == std::string::npos ? text : text.substr(0, end));
  if (parsed.Status == 0) (void)quav::requestPath(parsed.Head.Target);
  (void)quav::requestPath(text);
  return 0;
}
