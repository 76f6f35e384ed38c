#!/usr/bin/env bash
# Interop tests with real Modbus masters against the runner over a pseudo-terminal.
set -euo pipefail
build=${1:-build/host}
dir="$(cd "$(dirname "$0")/.." && pwd)"
if [ -d "$dir/tests/interop" ] && ls "$dir"/tests/interop/*.sh >/dev/null 2>&1; then
  pass=0; fail=0
  for t in "$dir"/tests/interop/*.sh; do
    if bash "$t" "$dir/$build"; then pass=$((pass+1)); else fail=$((fail+1)); echo "interop: FAILED $(basename "$t")"; fi
  done
  echo "interop: $pass passed, $fail failed"
  [ "$fail" -eq 0 ]
fi
