#!/usr/bin/env bash
# Interop tests with real Modbus masters against the runner over a pseudo-terminal.
#   scripts/interop-tests.sh BUILD          the host-built firmware
#   scripts/interop-tests.sh BUILD ELF      a shipped image (build/stm32/valvenode.elf or
#                                           valvenode_lite.elf) on the emulated core
#   scripts/interop-tests.sh BUILD FIRMWARE FIRMWARE...
#                                           several suites side by side, each FIRMWARE being
#                                           `host` or an ELF; a suite's output comes whole when
#                                           it is done (make test: the host build and both images)
# The suites share nothing: every script has a work folder and pseudo-terminal
# of its own and takes a TCP port that is free. A script whose checks hold for
# the other image only says so and counts apart.
set -euo pipefail
build=${1:-build/host}
dir="$(cd "$(dirname "$0")/.." && pwd)"

# suite FIRMWARE: every script against that firmware ("" or host: the host build).
suite() {
  local firmware=$1 mode=host
  if [ -n "$firmware" ] && [ "$firmware" != host ]; then
    case "$firmware" in /*) ;; *) firmware="$dir/$firmware" ;; esac
    if [ ! -f "$firmware" ]; then
      echo "interop: $firmware is missing: build the firmware images first (make images)"
      return 1
    fi
    mode=$(basename "$firmware")
  else
    firmware=""
  fi
  export VN_FIRMWARE="$firmware"
  if [ -d "$dir/tests/interop" ] && ls "$dir"/tests/interop/*.sh >/dev/null 2>&1; then
    local pass=0 fail=0 other=0 rc t
    for t in "$dir"/tests/interop/*.sh; do
      rc=0
      bash "$t" "$dir/$build" || rc=$?
      case $rc in
        0) pass=$((pass+1)) ;;
        77) other=$((other+1)) ;;
        *) fail=$((fail+1)); echo "interop ($mode): FAILED $(basename "$t")" ;;
      esac
    done
    echo "interop ($mode): $pass passed, $fail failed, $other not for this image"
    [ "$fail" -eq 0 ]
  fi
}

if [ $# -le 2 ]; then
  suite "${2:-}"
  exit
fi

shift
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pids=()
for i in $(seq 1 $#); do
  suite "${!i}" >"$out/$i.log" 2>&1 &
  pids+=($!)
done
status=0
for i in $(seq 1 $#); do
  rc=0
  wait "${pids[$((i-1))]}" || rc=$?
  cat "$out/$i.log"
  [ "$rc" -eq 0 ] || status=1
done
exit "$status"
