// Tested by tests/app/run_main_test.cc.
#include "app/run_main.h"

namespace quav {

int runMain(int, char**) { return 0; }

}  // namespace quav
