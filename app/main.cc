// Entry point: everything happens in runMain, which decides the exit code.
#include "app/run_main.h"

int main(int argc, char** argv) { return quav::runMain(argc, argv); }
