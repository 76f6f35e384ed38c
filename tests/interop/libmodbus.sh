#!/usr/bin/env bash
# A small client on libmodbus against the simulated node (both images; with
# a shipped image, that image).
source "$(dirname "$0")/lib.bash"
client="$BUILD/vn_libmodbus_client"
[ -x "$client" ] || fail "libmodbus client not built"
images=(valvenode valvenode_lite)
if emulated; then images=("$IMAGE"); fi
for image in "${images[@]}"; do
  start_node "$image"
  settle
  if [ "$image" = valvenode_lite ]; then "$client" "$TTY" lite; else "$client" "$TTY" full; fi
  stop_node
done
