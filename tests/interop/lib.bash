# Shared by the interop tests: start the simulated node on a pseudo-terminal
# and stop it again. Source it; call start_node IMAGE.
#
# The node runs the host-built firmware, or with VN_FIRMWARE=path/IMAGE.elf
# (scripts/interop-tests.sh BUILD ELF sets it) that shipped image on the
# emulated core. IMAGE is the image the scripts talk to (valvenode unless
# the firmware is the lite one); SIM is the runner's command for it.
set -euo pipefail
BUILD=${1:?build directory}
FIRMWARE=${VN_FIRMWARE:-}
IMAGE=valvenode
if [ -n "$FIRMWARE" ]; then
  [ -f "$FIRMWARE" ] || { echo "interop: $FIRMWARE is missing: build the firmware images first (make images)"; exit 1; }
  IMAGE=$(basename "$FIRMWARE" .elf)
fi
# sim_command IMAGE: the runner of that image, booting the shipped image if any.
sim_command() {
  if [ -n "$FIRMWARE" ]; then
    SIM=("$BUILD/$1-sim" --firmware "$FIRMWARE")
  else
    SIM=("$BUILD/$1-sim")
  fi
}
sim_command "$IMAGE"
# Only for the emulated core: a shorter span where a script runs long.
emulated() { [ -n "$FIRMWARE" ]; }
# only_for IMAGE... -- WHY: a script whose checks hold for those images only
# ends as "not for this image" (exit 77) on another one.
only_for() {
  local image all="$*"
  for image in "$@"; do
    [ "$image" = "--" ] && break
    [ "$image" = "$IMAGE" ] && return 0
  done
  echo "interop: $(basename "$0") is not for $IMAGE (${all#*-- })"
  exit 77
}

WORK=$(mktemp -d)
NODE_PID=""
TTY="$WORK/tty"

stop_node() {
  if [ -n "$NODE_PID" ] && kill -0 "$NODE_PID" 2>/dev/null; then
    kill -INT "$NODE_PID" 2>/dev/null || true
    wait "$NODE_PID" 2>/dev/null || true
  fi
  NODE_PID=""
}
trap 'stop_node; rm -rf "$WORK"' EXIT

start_node() {
  local image=${1:-$IMAGE}
  if [ -n "$FIRMWARE" ] && [ "$image" != "$IMAGE" ]; then
    fail "this run boots $FIRMWARE, not $image"
  fi
  sim_command "$image"
  TTY="$WORK/tty-$image"
  "${SIM[@]}" --pty "$TTY" --realtime --until 120s >"$WORK/node.log" 2>&1 &
  NODE_PID=$!
  wait_pty
}

# node_reaches COMMAND...: waits until COMMAND succeeds, for as long as the
# node runs. The node ends its run by itself (--until), so one that never
# gets there fails the wait when it stops, however slowly a loaded machine
# runs it; the wall clock only bounds a node that hangs (five minutes).
node_reaches() {
  for _ in $(seq 1 3000); do
    "$@" 2>/dev/null && return 0
    if [ -z "$NODE_PID" ] || ! kill -0 "$NODE_PID" 2>/dev/null; then
      "$@" 2>/dev/null
      return
    fi
    sleep 0.1
  done
  return 1
}

# Waits until the node has opened its pseudo-terminal.
wait_pty() {
  node_reaches test -e "$TTY" && return 0
  echo "node did not open its pseudo-terminal"; cat "$WORK/node.log"; return 1
}

# Waits until the node has finished its start-up (blink) and its slave
# port listens: the runner says "ready".
wait_ready() {
  node_reaches grep -q "ready:" "$WORK/node.log" && return 0
  echo "the node did not say it was ready"; cat "$WORK/node.log"; return 1
}

# A TCP port on 127.0.0.1 that nothing listens on now, for a node's gateway
# (interop suites may run side by side).
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
settle() { wait_ready; }

fail() { echo "FAIL: $*"; exit 1; }
expect_contains() { # haystack needle what
  case "$1" in *"$2"*) ;; *) fail "$3: expected '$2' in: $1";; esac
}
