// Pieces of the session's life that stand on their own: the client
// identifier sent with the claim and the hand-off of the output directory to
// the user who ran sudo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "model/model.h"
#include "probe/errors.h"
#include "probe/output_dir.h"

namespace quav {

class RunLogger;

// The run document before the plan runs: product, computer, the session's
// mode and names, the start time and the metadata "server", "client_id",
// "server_config" (the session's raw configuration) and "effective_uid".
DiagnosticRun newRunDocument(const std::string& computer, TimePoint started,
                             const SessionConfig& config,
                             const std::string& server,
                             const std::string& client_id, int64_t euid);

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
// created it, then each parent the run made for it inside a directory that
// user owns (or inside such a parent), through the descriptor held since it
// was made. Never recurses, never follows a link. Logs one line; without
// usable ids does nothing.
void handOutputToSudoUser(const OutputDirectory& dir, RunLogger& log,
                          const HandOffHook& before_change = {});
// The same without the log line; returns the line to log, empty when
// nothing was done.
std::string handOutputQuietly(const OutputDirectory& dir,
                              const HandOffHook& before_change = {});

// The hand-off of one run's output, made once: by the session driver, or
// by the signal watcher when a second signal ends the program first.
class OutputHandOff {
 public:
  OutputHandOff(const OutputDirectory& dir, RunLogger& log)
      : dir_(dir), log_(log) {}
  // Hands the output over unless that was done or begun already.
  void run();
  // The same for a program that ends now: the log line is left out when
  // the log is held up for more than `log_wait`.
  void runForced(std::chrono::milliseconds log_wait);
  // Waits up to `limit` for the hand-off to have finished; true when it
  // has.
  bool waitDone(std::chrono::milliseconds limit);

 private:
  // True when this caller is the one to hand over. The lock is never held
  // while handing over, so a hand-off stuck on a sick disk holds no one up.
  bool begin();
  void finish();

  const OutputDirectory& dir_;
  RunLogger& log_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace quav
