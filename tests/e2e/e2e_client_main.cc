// The client as the end-to-end tests run it: the real session driver, with
// the built-in server replaced by the loopback reference server named in
// QUAV_E2E_SERVER_URL and, when QUAV_E2E_HOST_ROOT is set, the host read
// from a fixture tree. Test-only: the program itself has no such setting.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run_main.h"
#include "probe/host.h"
#include "probe/processes.h"

int main(int argc, char** argv) {
  quav::prepareChildProcesses();
  quav::MainHost host;
  if (const char* url = std::getenv("QUAV_E2E_SERVER_URL")) host.serverURL = url;
  if (const char* root = std::getenv("QUAV_E2E_HOST_ROOT")) quav::setHostRoot(root);
  return quav::runMainWith(std::vector<std::string>(argv, argv + argc), host);
}
