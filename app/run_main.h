// The session driver: start-up, the session's life and the exit code.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "model/model.h"
#include "probe/errors.h"

namespace quav {

class SignalWatcher;

// What runMain takes from the machine. The program uses the defaults; tests
// replace single parts (a non-root user, a blank host name, a loopback
// server) without touching the command line or the environment.
struct MainHost {
  std::function<uid_t()> effectiveUid;
  std::function<Result<std::string>()> hostName;
  std::string serverURL;  // the built-in server
  std::function<void(Runner&)> execute;  // the step loop
  FILE* out = stdout;
  FILE* err = stderr;
  // The stop signals' watcher; null: signals keep their default action.
  SignalWatcher* signals = nullptr;
  // The programs the live prompt starts for a session run and for Wi-Fi
  // (--wifi); "" for this program itself.
  std::string sessionProgram;
  std::string wifiProgram;
  MainHost();
};

// Runs the program with the process's arguments, the stop signals taken by
// a watcher thread; returns the exit code (0 done, 1 start-up or session
// failure, 2 overall FAIL or an option error, 3 upload failed, 128 + the
// signal's number for a run stopped by a signal).
int runMain(int argc, char** argv);

// The same with an explicit argument vector (program path first) and host.
int runMainWith(const std::vector<std::string>& argv, const MainHost& host);

}  // namespace quav
