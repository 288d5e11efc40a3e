// Creating files in the output directory. That directory may belong to the
// invoking user after an earlier run, so a symbolic link planted at a file's
// name must never make root write through it.
#pragma once

#include <sys/types.h>

#include <string>

#include "probe/errors.h"

namespace quav {

// Opens `path` for writing, creating it with `mode` (before the umask) or
// truncating it, without following a symbolic link at the last path
// element. Returns the descriptor (close-on-exec), or an error
// "open <path>: <reason>".
Result<int> createOutputFile(const std::string& path, mode_t mode);

// Writes all of `data` to `fd`, retrying short writes; an error
// "write <path>: <reason>" on failure.
Error writeAll(int fd, const std::string& path, const char* data, size_t size);

}  // namespace quav
