// valvenode-sim / valvenode_lite-sim: the node's firmware on the simulated board.
#include "tools/runner/node.h"

#ifndef VN_RUNNER_NAME
#define VN_RUNNER_NAME "valvenode-sim"
#endif

int main(int argc, char **argv) { return vn::runner::run_main(argc, argv, VN_RUNNER_NAME); }
