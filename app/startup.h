// Start-up helpers: the computer name, where the reports go, and making the
// output directory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "probe/errors.h"

namespace quav {

// The host name as the system gives it (untrimmed); "linux-system" when it
// cannot be read or is blank.
std::string computerName(const Result<std::string>& host_name);
// The system's host name, or an error.
Result<std::string> readHostName();

// A text safe as one file-name component: letters, digits, "-" and "_" kept,
// every other character (an invalid UTF-8 byte counts as one) becomes "_";
// "linux-system" for blank text.
std::string sanitizeFilename(std::string_view text);

// <home of $SUDO_USER>/QUAVDiagnostics/<name>_<YYYY-MM-DD_HH-MM-SS>, or
// /var/tmp/QUAVDiagnostics/... without a usable sudo user. The home comes
// from the user database, else from homeFromGetent.
std::string defaultOutputDir(const std::string& computer_name,
                             std::chrono::system_clock::time_point start);

// The home directory in `line`, a line of the passwd database
// ("name:x:uid:gid:gecos:home:shell"), when it is the entry of `user` and
// the home is an absolute path; "" otherwise.
std::string homeFromPasswdLine(std::string_view line, std::string_view user);
// The home of `user` as `getent passwd USER` gives it (found on PATH, at
// most 10 s); "" when getent is missing, fails or finds no usable entry, or
// the name could be taken for an option.
std::string homeFromGetent(std::string_view user);

// `path` made absolute against `cwd` and cleaned lexically ("." and ".."
// resolved, repeated and trailing separators removed).
std::string absoluteClean(std::string_view path, std::string_view cwd);
// The same against the process's working directory; an error when that
// cannot be read.
Result<std::string> absoluteOutputDir(std::string_view path);

// Where the reports go without a sudo user: a place every user can write
// to (see openOutputDirectory for how the run's directory is made there).
inline constexpr char kSharedOutputRoot[] = "/var/tmp/";

}  // namespace quav
