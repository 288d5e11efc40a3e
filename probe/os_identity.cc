// Too small to need its own test: the security check's tests cover it.
#include "probe/os_identity.h"

#include <unistd.h>

namespace quav {

unsigned effectiveUserID() { return static_cast<unsigned>(geteuid()); }

}  // namespace quav
