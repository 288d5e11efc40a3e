// Pieces of the session's life that stand on their own: the client
// identifier sent with the claim and the hand-off of the output directory to
// the user who ran sudo.
#pragma once

#include <string>

#include "probe/errors.h"

namespace quav {

class RunLogger;

// "linux-" and 24 random bytes in unpadded URL-safe Base64: 38 characters.
Result<std::string> generateClientID();

// Unpadded URL-safe Base64 (RFC 4648 section 5) of `bytes`.
std::string base64URL(const unsigned char* bytes, size_t size);

// With numeric SUDO_UID and SUDO_GID, gives the output directory and
// everything below it to that user and group (links themselves, never what
// they point to) and logs one line; otherwise does nothing.
void handOutputToSudoUser(const std::string& directory, RunLogger& log);

}  // namespace quav
