#!/usr/bin/env bash
# Interop tests with real Modbus masters against the runner over a pseudo-terminal.
#   scripts/interop-tests.sh BUILD          the host-built firmware
#   scripts/interop-tests.sh BUILD ELF      a shipped image (build/stm32/valvenode.elf or
#                                           valvenode_lite.elf) on the emulated core
# A script whose checks hold for the other image only says so and counts apart.
set -euo pipefail
build=${1:-build/host}
firmware=${2:-}
dir="$(cd "$(dirname "$0")/.." && pwd)"
mode=host
if [ -n "$firmware" ]; then
  case "$firmware" in /*) ;; *) firmware="$dir/$firmware" ;; esac
  if [ ! -f "$firmware" ]; then
    echo "interop: $firmware is missing: build the firmware images first (make images)"
    exit 1
  fi
  mode=$(basename "$firmware")
fi
export VN_FIRMWARE="$firmware"
if [ -d "$dir/tests/interop" ] && ls "$dir"/tests/interop/*.sh >/dev/null 2>&1; then
  pass=0; fail=0; other=0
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
