// Tested by tests/checks/os_services_test.cc.
#include "checks/live_system.h"

#include "probe/text.h"

namespace quav {

std::string bootMediumPath(const Runner& runner) {
  return startsWith(runner.BootMedium, "/dev/") ? runner.BootMedium
                                                : "/dev/" + runner.BootMedium;
}

DiagnosticResult liveSystemResult(const DiagnosticResult& identity,
                                  const Runner& runner,
                                  const std::string& what) {
  return {
      .Category = identity.Category,
      .Domain = identity.Domain,
      .Name = identity.Name,
      .Status = kNotApplicable,
      .Summary =
          "The running Linux is the live system started from the "
          "boot medium, not the one installed on this machine; " +
          what + " of the installed system were not reviewed.",
      .Reason = "Started from the boot medium " + bootMediumPath(runner) + "."};
}

}  // namespace quav
