// Start-up helpers: the computer name, where the reports go, and making the
// output directory.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "probe/errors.h"
#include "probe/output_dir.h"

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
// The last resort: a tmpfs every user can write to, there while the root
// filesystem fails or is full.
inline constexpr char kMemoryOutputRoot[] = "/dev/shm/";

// A place the reports may go without --output.
struct OutputPlace {
  std::string Path;
  // A directory of this run's own, made by openRunDirectory: a name that is
  // there already gets a suffix, and a fixed parent someone else holds in a
  // world-writable place a random one.
  bool MustCreate = false;
  bool InMemory = false;
};
// The places tried in turn: defaultOutputDir, then /var/tmp/QUAVDiagnostics/
// and /dev/shm/QUAVDiagnostics/ with the same directory name.
std::vector<OutputPlace> defaultOutputPlaces(
    const std::string& computer_name,
    std::chrono::system_clock::time_point start);

struct OpenedOutput {
  std::unique_ptr<OutputDirectory> Dir;  // null when every place failed
  std::string Path;
  // Set when the reports do not go to the first place: one line saying
  // where they go and why.
  std::string Note;
  Error error;  // every place's error, when none could be made
};
// One place tried: the directory made there, or why not. A directory still
// held when the attempt is dropped (its helper answered after it was given
// up on) is removed again with the parents made for it, so a home that
// answers late keeps nothing root made there.
struct PlaceAttempt {
  Result<std::unique_ptr<OutputDirectory>> Opened{};
  PlaceAttempt() = default;
  PlaceAttempt(Result<std::unique_ptr<OutputDirectory>> opened)
      : Opened(std::move(opened)) {}
  PlaceAttempt(PlaceAttempt&&) = default;
  PlaceAttempt& operator=(PlaceAttempt&&) = default;
  ~PlaceAttempt();
};
PlaceAttempt openPlace(const OutputPlace& place);

// Makes the first place that can be made, each given at most `limit`: a
// home on a network share that no longer answers must not hold up the run.
// A place given up on is left to its helper thread.
OpenedOutput openFirstOutputPlace(const std::vector<OutputPlace>& places,
                                  std::chrono::milliseconds limit);
// How long each default place is given.
inline constexpr std::chrono::seconds kOutputPlaceLimit{5};

}  // namespace quav
