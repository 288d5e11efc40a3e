// Who the scan runs as. A thin seam over the process credentials so checks
// reach the host only through probe/.
#pragma once

namespace quav {

// Returns the process's effective user id (0 for root).
unsigned effectiveUserID();

}  // namespace quav
