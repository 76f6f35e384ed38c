// valvenode-sim / valvenode_lite-sim: the node's firmware on the simulated board.
#include "tools/runner/node.h"
#include "tools/runner/stop_signals.h"

#ifndef VN_RUNNER_NAME
#define VN_RUNNER_NAME "valvenode-sim"
#endif

// Before the other static objects of the program are made (and long before
// main parses its options and builds the board).
[[gnu::constructor(101)]] static void catch_stop_signals_first() { vn::runner::catch_stop_signals(); }

int main(int argc, char **argv) { return vn::runner::run_main(argc, argv, VN_RUNNER_NAME); }
