# Shared by the interop tests: start the simulated node on a pseudo-terminal
# and stop it again. Source it; call start_node IMAGE.
set -euo pipefail
BUILD=${1:?build directory}
WORK=$(mktemp -d)
NODE_PID=""
TTY="$WORK/tty"

stop_node() {
  if [ -n "$NODE_PID" ] && kill -0 "$NODE_PID" 2>/dev/null; then
    kill -INT "$NODE_PID" 2>/dev/null || true
    wait "$NODE_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap stop_node EXIT

start_node() {
  local image=${1:-valvenode}
  "$BUILD/$image-sim" --pty "$TTY" --realtime --until 120s >"$WORK/node.log" 2>&1 &
  NODE_PID=$!
  for _ in $(seq 1 100); do
    [ -e "$TTY" ] && return 0
    sleep 0.05
  done
  echo "node did not open its pseudo-terminal"; cat "$WORK/node.log"; return 1
}

# Waits until the node has finished its start-up (blink) and its slave
# port listens: the runner says "ready".
wait_ready() {
  for _ in $(seq 1 200); do
    grep -q "ready:" "$WORK/node.log" 2>/dev/null && return 0
    kill -0 "$NODE_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "the node did not say it was ready"; cat "$WORK/node.log"; return 1
}
settle() { wait_ready; }

fail() { echo "FAIL: $*"; exit 1; }
expect_contains() { # haystack needle what
  case "$1" in *"$2"*) ;; *) fail "$3: expected '$2' in: $1";; esac
}
