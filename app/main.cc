// Entry point: everything happens in runMain, which decides the exit code.
#include "app/run_main.h"
#include "probe/console_writer.h"
#include "probe/processes.h"

#if QUAV_STATIC_GLIBC
#include <nss.h>
#endif

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be taken
  // by the first file we open, and console text would go into it.
  quav::openMissingStandardDescriptors();
#if QUAV_STATIC_GLIBC
  // A static glibc looks up host names, users and groups with its built-in
  // "files" and "dns" sources, but for any other module that the host's
  // nsswitch.conf names (mdns, resolve, systemd, sss...) it would load the
  // host's shared library, made for another glibc, into this process. Only
  // the built-in sources are used; /etc/resolv.conf still reaches a local
  // resolver such as systemd-resolved's stub.
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("passwd", "files");
  __nss_configure_lookup("group", "files");
#endif
  // Before any thread exists: tools must stay reapable, and what they leave
  // behind must come back to us.
  quav::prepareChildProcesses();
  return quav::runMain(argc, argv);
}
