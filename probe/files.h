// Creating files in the output directory. That directory may belong to the
// invoking user after an earlier run, so a symbolic link planted at a file's
// name must never make root write through it.
#pragma once

#include <sys/types.h>

#include <string>

#include "probe/errors.h"
#include "probe/output_dir.h"
#include "probe/storage_io.h"

namespace quav {

// Opens `path` for writing, creating it with `mode` (before the umask) or
// truncating it, without following a symbolic link at the last path
// element and without waiting on a FIFO. An existing file is used only when
// it is a regular file with a single link that this process's user owns.
// Returns the descriptor (close-on-exec) and, when `identity` is given,
// fills it in; or an error "open <path>: <reason>".
Result<int> createOutputFile(const std::string& path, mode_t mode,
                             FileIdentity* identity = nullptr);
// The same for `name` inside the directory open as `dir_fd` (AT_FDCWD: the
// working directory), so that no path component above it can be swapped
// meanwhile; `path` names the file in errors.
Result<int> createOutputFileAt(int dir_fd, const std::string& name,
                               const std::string& path, mode_t mode,
                               FileIdentity* identity = nullptr);

// Opens again, read-only, a file that createOutputFile made: never through
// a link or into a FIFO, and only while it is still the file `identity`
// describes. An error "open <path>: <reason>" otherwise.
Result<FileHandle> reopenOutputFile(const std::string& path,
                                    const FileIdentity& identity);
// The same for `name` inside the directory open as `dir_fd`.
Result<FileHandle> reopenOutputFileAt(int dir_fd, const std::string& name,
                                      const std::string& path,
                                      const FileIdentity& identity);

// Writes all of `data` to `fd`, retrying short writes; an error
// "write <path>: <reason>" on failure.
Error writeAll(int fd, const std::string& path, const char* data, size_t size);

}  // namespace quav
