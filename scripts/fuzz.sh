#!/usr/bin/env bash
# Builds the fuzz preset and runs its three targets for SECONDS together
# (default 300): the slave port's request path half of the time (the deepest
# of the three), the emulated core's ELF loader and the board file a quarter
# each, every target at least one second. New inputs a target finds go to
# build/fuzz/corpus (the request path), build/fuzz/corpus-elf and
# build/fuzz/corpus-board; the committed seeds (tests/fuzz/corpus,
# corpus-elf, corpus-board) are read, never written. An input that breaks a target is kept as
# build/fuzz/<target>-crash-* (replay: build/fuzz/vn_fuzz_<target> FILE).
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

# fuzz_one TARGET WHAT SECONDS SEEDS CORPUS
fuzz_one() {
  local target=$1 what=$2 t=$3 seeds=$4 corpus=$5
  local log=build/fuzz/fuzz-$target.log
  (( t < 1 )) && t=1
  mkdir -p "$corpus"
  if ! "build/fuzz/vn_fuzz_$target" -max_total_time="$t" -timeout=10 -artifact_prefix="build/fuzz/$target-" \
        -print_final_stats=1 "$corpus" "$seeds" 2>"$log"; then
    tail -n 40 "$log" >&2
    echo "fuzz: the $what failed; input kept in build/fuzz/ (log $log)" >&2
    exit 1
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $what, ${runs:-?} inputs in ${t} s, no failure"
}

fuzz_one requests "request path" $(( secs / 2 )) tests/fuzz/corpus build/fuzz/corpus
fuzz_one elf "ELF loader" $(( secs / 4 )) tests/fuzz/corpus-elf build/fuzz/corpus-elf
fuzz_one board_file "board file" $(( secs - secs / 2 - secs / 4 )) tests/fuzz/corpus-board build/fuzz/corpus-board
