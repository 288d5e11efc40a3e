// Tested by tests/model/session_code_test.cc.
#include "model/session_code.h"

#include "probe/text.h"

namespace quav {

Result<std::string> normalizeCode(std::string_view code) {
  std::string normal = toUpper(trimSpace(code));
  if (normal.size() != 5)
    return {.error = Error{"session code must be exactly 5 characters"}};
  // Five bytes of which any is not A-Z or 0-9 cannot be five such
  // characters, whatever UTF-8 they form.
  for (char c : normal) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok)
      return {.error =
                  Error{"session code must contain only letters and numbers"}};
  }
  return {.value = normal};
}

}  // namespace quav
