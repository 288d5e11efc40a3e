// A run started from a boot medium runs on the live system carried by that
// medium: the checks of the running Linux would describe the live system,
// not the Linux installed on this machine.
#pragma once

#include <string>

#include "model/model.h"

namespace quav {

// True when the run names the drive it was started from.
inline bool runsFromBootMedium(const Runner& runner) {
  return !runner.BootMedium.empty();
}

// The boot medium as a device path: "/dev/sdb" for "sdb" or "/dev/sdb".
std::string bootMediumPath(const Runner& runner);

// `identity` (its Category, Domain and Name) as "NOT APPLICABLE": the
// running Linux is the live system, so `what` ("failed services") of the
// installed one was not reviewed.
DiagnosticResult liveSystemResult(const DiagnosticResult& identity,
                                  const Runner& runner,
                                  const std::string& what);

}  // namespace quav
