// A run without the server: the session's configuration made here, the
// plan run, the reports written and kept for a later upload.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "model/model.h"

namespace quav {

class OutputDirectory;
class OutputHandOff;
class RunLogger;
struct MainHost;

// The session code an offline run's document carries: seven characters,
// so it can never name a real session.
inline constexpr char kOfflineSessionCode[] = "OFFLINE";

// The line after a session that could not be loaded for want of a
// network.
inline constexpr char kOfflineHint[] =
    "No network? Run the checks with --offline now and send the reports "
    "to the session later with --upload DIR CODE.";

// True for the scan modes an offline run takes: "quick", "standard",
// "hardware", "burnin", "deep", "full", "drive", "gpu", "thermal".
bool knownScanMode(std::string_view mode);

// The configuration of an offline run in `mode`: display name from the
// mode, every limit left to the checks' defaults, no upload, no endpoint.
SessionConfig offlineConfig(const std::string& mode);

// `text` as one word for a POSIX shell: unchanged when it is plain, else
// in single quotes; text holding a control character or a byte that is not
// UTF-8 as $'...' with \xNN escapes (bash's quoting), so that printing the
// word never hands the terminal a control.
std::string shellWord(std::string_view text);

// What start-up hands to an offline run.
struct OfflineStart {
  std::string Program;  // argv[0], for the upload hint
  std::string Mode;
  std::string Computer;
  std::chrono::system_clock::time_point Started;
  std::string OutputDir;
  OutputDirectory& Dir;
  RunLogger& Log;
  OutputHandOff& HandOff;
  std::string BootMedium{};  // left out of the drive checks; "" for none
  std::string Bench{};  // the bench server's URL; "" for none
};

// Runs the plan without sending anything, writes the four reports and says
// how to upload them. Returns 0, 2 for an overall FAIL, 1 when the reports
// could not be written, 128 + the signal's number for a stopped run.
int runOffline(const OfflineStart& start, const MainHost& host);

}  // namespace quav
