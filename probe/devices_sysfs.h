// Bus directories of sysfs: listings that say why they failed, and the
// names behind driver links.
#pragma once

#include <string>
#include <vector>

#include "probe/errors.h"

namespace quav {

// Returns the entry names of directory `path` (without "." and ".."), in
// ascending byte order; an error naming the path and the system's reason
// when the directory cannot be opened or read.
Result<std::vector<std::string>> listEntries(const std::string& path);

// Returns the last path element of what the link `path` finally resolves to
// (every link on the way followed), for example "e1000e" for a PCI device's
// driver link; "" when there is no such link or it cannot be resolved.
std::string resolvedLinkName(const std::string& path);

}  // namespace quav
