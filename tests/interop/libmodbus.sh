#!/usr/bin/env bash
# A small client on libmodbus against the simulated node (both images).
source "$(dirname "$0")/lib.bash"
client="$BUILD/vn_libmodbus_client"
[ -x "$client" ] || fail "libmodbus client not built"
start_node valvenode
settle
"$client" "$TTY" full
stop_node
WORK=$(mktemp -d); TTY="$WORK/tty"; NODE_PID=""
start_node valvenode_lite
settle
"$client" "$TTY" lite
