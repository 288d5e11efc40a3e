// The console (standard output and standard error) may go away while the
// program runs: a `| tee` whose reader was killed with the SSH session, a
// terminal that hung up. A failed console write never ends or changes the
// run; after the first one nothing more goes to that stream.
#pragma once

#include <cstdio>

namespace quav {

// When a write to `stream` has failed (its error indicator is set), points
// its descriptor at /dev/null and clears the indicator, so that later
// writes go nowhere without failing; does nothing otherwise. Cheap enough
// to call after every console line.
void silenceConsoleAfterFailure(FILE* stream);

}  // namespace quav
