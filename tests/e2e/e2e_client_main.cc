// The client as the end-to-end tests run it: the real session driver, with
// the built-in server replaced by the loopback reference server named in
// QUAV_E2E_SERVER_URL and, when QUAV_E2E_HOST_ROOT is set, the host read
// from a fixture tree; the live prompt's children may be fake programs
// (QUAV_E2E_SESSION_PROGRAM, QUAV_E2E_WIFI_PROGRAM). Test-only: the program
// itself has no such setting.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run_main.h"
#include "app/signal_watcher.h"
#include "probe/console_writer.h"
#include "probe/host.h"
#include "probe/processes.h"

int main(int argc, char** argv) {
  quav::openMissingStandardDescriptors();
  quav::prepareChildProcesses();
  quav::SignalWatcher* signals = quav::SignalWatcher::start();
  quav::startConsoleWriter();
  quav::MainHost host;
  host.signals = signals;
  if (const char* url = std::getenv("QUAV_E2E_SERVER_URL")) host.serverURL = url;
  if (const char* root = std::getenv("QUAV_E2E_HOST_ROOT")) quav::setHostRoot(root);
  // The live prompt's children: fake programs in place of a session run
  // and of the Wi-Fi dialogue.
  if (const char* program = std::getenv("QUAV_E2E_SESSION_PROGRAM"))
    host.sessionProgram = program;
  if (const char* program = std::getenv("QUAV_E2E_WIFI_PROGRAM"))
    host.wifiProgram = program;
  int code =
      quav::runMainWith(std::vector<std::string>(argv, argv + argc), host);
  quav::finishConsole();
  return code;
}
