// Session codes: five characters, letters A-Z and digits only.
#pragma once

#include <string>
#include <string_view>

#include "probe/errors.h"

namespace quav {

// Trims, upper-cases and validates `code`: "session code must be exactly 5
// characters" or "session code must contain only letters and numbers".
Result<std::string> normalizeCode(std::string_view code);

}  // namespace quav
