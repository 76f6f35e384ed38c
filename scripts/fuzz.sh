#!/usr/bin/env bash
# Builds the fuzz preset and runs the request-path fuzz target for SECONDS
# (default 300). New inputs it finds go to build/fuzz/corpus; the committed
# seeds in tests/fuzz/corpus are read, never written. An input that breaks
# the target is kept as build/fuzz/crash-* (replay: build/fuzz/vn_fuzz_requests FILE).
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-300}"
case "$secs" in
  ''|*[!0-9]*|0) echo "fuzz: SECONDS must be a positive whole number, got '$secs'" >&2; exit 2 ;;
esac

cmake --preset fuzz >/dev/null
if ! cmake --build --preset fuzz -j "$(nproc)" >build/fuzz-build.log 2>&1; then
  tail -n 30 build/fuzz-build.log >&2
  echo "fuzz: the fuzz preset did not build (log build/fuzz-build.log)" >&2
  exit 1
fi
mkdir -p build/fuzz/corpus
log=build/fuzz/fuzz.log
if ! build/fuzz/vn_fuzz_requests -max_total_time="$secs" -timeout=10 -artifact_prefix=build/fuzz/ \
      -print_final_stats=1 build/fuzz/corpus tests/fuzz/corpus 2>"$log"; then
  tail -n 40 "$log" >&2
  echo "fuzz: the request path failed; input kept in build/fuzz/ (log $log)" >&2
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "fuzz: request path, ${runs:-?} inputs in ${secs} s, no failure"
