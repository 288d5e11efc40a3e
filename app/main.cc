// Entry point: everything happens in runMain, which decides the exit code.
#include "app/run_main.h"
#include "probe/processes.h"

int main(int argc, char** argv) {
  // Before any thread exists: tools must stay reapable, and what they leave
  // behind must come back to us.
  quav::prepareChildProcesses();
  return quav::runMain(argc, argv);
}
