// Tested by tests/app/session_test.cc.
#include "app/session.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "model/build_config.h"
#include "model/run_logger.h"

namespace quav {
namespace {

// A decimal id as sudo writes it; false for anything else.
bool parseId(const char* text, long long& id) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, id);
  return ec == std::errc() && stop == end;
}

// Gives `file` to uid:gid if the directory entry still is that file. The
// entry is opened with O_PATH (no open of a device or FIFO, no link
// followed) and checked on that descriptor, and the owner is changed on the
// same descriptor, so a swap after the check cannot redirect the change.
void chownCreatedFile(const OutputDirectory& dir, const CreatedFile& file,
                      uid_t uid, gid_t gid, const HandOffHook& before_change) {
  int fd = openat(dir.fd(), file.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) == 0 && isCreatedFile(info, file.Identity)) {
    if (before_change) before_change(file.Name);
    (void)fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  }
  close(fd);
}

}  // namespace

std::string base64URL(const unsigned char* bytes, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (size - i == 1) {
    uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (size - i == 2) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
  }
  return out;
}

DiagnosticRun newRunDocument(const std::string& computer, TimePoint started,
                             const SessionConfig& config,
                             const std::string& server,
                             const std::string& client_id, int64_t euid) {
  DiagnosticRun run{.ProductName = kProductName,
                    .Version = kVersion,
                    .Platform = kPlatform,
                    .ComputerName = computer,
                    .Mode = config.ScanType,
                    .ModeDisplayName = config.DisplayName,
                    .SessionCode = config.Code,
                    .Customer = config.CustomerName,
                    .Technician = config.TechnicianName,
                    .StartedLocal = started};
  run.Metadata["server"] = server;
  run.Metadata["client_id"] = client_id;
  run.Metadata["server_config"] = config.RawConfig;
  run.Metadata["effective_uid"] = euid;
  return run;
}

Result<std::string> generateClientID() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return {.error = Error{std::string("random source: ") + reason}};
  }
  return {.value = "linux-" + base64URL(bytes, sizeof bytes)};
}

void handOutputToSudoUser(const OutputDirectory& dir, RunLogger& log,
                          const HandOffHook& before_change) {
  std::string line = handOutputQuietly(dir, before_change);
  if (!line.empty()) log.Line(line);
}

std::string handOutputQuietly(const OutputDirectory& dir,
                              const HandOffHook& before_change) {
  long long uid = 0, gid = 0;
  if (!parseId(std::getenv("SUDO_UID"), uid) ||
      !parseId(std::getenv("SUDO_GID"), gid))
    return "";
  const auto user = static_cast<uid_t>(uid);
  const auto group = static_cast<gid_t>(gid);
  for (const CreatedFile& file : dir.files())
    chownCreatedFile(dir, file, user, group, before_change);
  // The directory last, so the user owns it only once we are done in it.
  if (dir.created()) (void)fchown(dir.fd(), user, group);
  // A parent made in the user's own directory (QUAVDiagnostics in their
  // home on a first run) is theirs, or they could not open their reports;
  // they could have made it themselves. Any other parent (/media/usb for
  // --output /media/usb/pc1) stays root's, for the user could not have made
  // it, but becomes 0755 so that they can reach what is theirs below it.
  std::set<std::pair<dev_t, ino_t>> handed;
  for (const CreatedParent& parent : dir.createdParents()) {
    const FileIdentity& above = parent.ParentIdentity;
    if (above.Owner != user && !handed.contains({above.Device, above.Inode})) {
      (void)fchmod(parent.Dir.get(), 0755);
      continue;
    }
    if (fchown(parent.Dir.get(), user, group) == 0)
      handed.insert({parent.Identity.Device, parent.Identity.Inode});
  }
  return "Report ownership assigned to UID " + std::to_string(uid) + " GID " +
         std::to_string(gid) + ".";
}

bool OutputHandOff::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return false;
  started_ = true;
  return true;
}

void OutputHandOff::finish() {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  done_cv_.notify_all();
}

void OutputHandOff::run() {
  if (!begin()) return;
  handOutputToSudoUser(dir_, log_);
  finish();
}

void OutputHandOff::runForced(std::chrono::milliseconds log_wait) {
  if (!begin()) return;
  std::string line = handOutputQuietly(dir_);
  if (!line.empty()) log_.LineWithin(line, log_wait);
  finish();
}

bool OutputHandOff::waitDone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return done_cv_.wait_for(lock, limit, [this] { return done_; });
}

}  // namespace quav
