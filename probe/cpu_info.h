// The processor as the kernel describes it: the /proc/cpuinfo text and the
// number of logical processors this process may run on.
#pragma once

#include <string>

#include "probe/errors.h"

namespace quav {

// Returns the number of logical processors in the process's affinity set as
// it was when the program started (at least 1). Later changes of the
// affinity do not move it, so the inventory and the workload agree.
int logicalProcessorCount();

// Returns the whole text of /proc/cpuinfo (under the host root), or the
// reason it could not be read ("open /proc/cpuinfo: no such file or
// directory").
Result<std::string> readCPUInfo();

}  // namespace quav
