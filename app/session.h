// Pieces of the session's life that stand on their own: the client
// identifier sent with the claim and the hand-off of the output directory to
// the user who ran sudo.
#pragma once

#include <functional>
#include <string>

#include "probe/errors.h"
#include "probe/output_dir.h"

namespace quav {

class RunLogger;

// "linux-" and 24 random bytes in unpadded URL-safe Base64: 38 characters.
Result<std::string> generateClientID();

// Unpadded URL-safe Base64 (RFC 4648 section 5) of `bytes`.
std::string base64URL(const unsigned char* bytes, size_t size);

// Called with each file's name after it was found to be the file this run
// made and before its owner changes; tests use it to swap the entry.
using HandOffHook = std::function<void(const std::string& name)>;

// With numeric SUDO_UID and SUDO_GID, gives that user and group what this
// run made and nothing else: each file the run published in `dir` (the run
// log and the reports) while it is still a regular single-link file with
// the recorded device and inode, then the directory itself when the run
// created it. Never recurses, never follows a link. Logs one line; without
// usable ids does nothing.
void handOutputToSudoUser(const OutputDirectory& dir, RunLogger& log,
                          const HandOffHook& before_change = {});

}  // namespace quav
