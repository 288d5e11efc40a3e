// The session driver: start-up, the session's life and the exit code.
#pragma once

namespace quav {

// Runs the program with the process's arguments; returns the exit code
// (0 done, 1 start-up or session failure, 2 overall FAIL or an option
// error, 3 upload failed).
int runMain(int argc, char** argv);

}  // namespace quav
