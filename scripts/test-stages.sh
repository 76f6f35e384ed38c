#!/usr/bin/env bash
# Times the stages of `make test`: the wall-clock time of each and its CPU
# time (user + system of every process the stage ran and waited for), in
# build/test-stages.tsv.
#   scripts/test-stages.sh start                   a new run: forgets the last one's stages
#   scripts/test-stages.sh run NAME COMMAND [ARG...]
#                                                  runs COMMAND as stage NAME; its status is the stage's
#   scripts/test-stages.sh report [--page FILE]    the table of the run; --page also writes it as the
#                                                  "make test" section of FILE (docs/performance.md)
set -euo pipefail
cd "$(dirname "$0")/.."
record=build/test-stages.tsv

# CPU seconds of this shell's waited-for children into $cpu: the second line
# of bash's `times`, which has to run in this very shell (a pipe or $(...)
# would run it in a fork of its own, which has no children).
children_cpu() {
  local out user sys
  out=$(mktemp)
  times >"$out"
  read -r user sys < <(sed -n 2p "$out")
  rm -f "$out"
  cpu=$(seconds "$user" "$sys")
}
# 1m2.500s 0m0.250s -> 62.750
seconds() {
  local total=0 t m s
  for t in "$@"; do
    m=${t%%m*}
    s=${t#*m}
    s=${s%s}
    total=$(awk -v a="$total" -v m="$m" -v s="$s" 'BEGIN { printf "%.3f", a + 60 * m + s }')
  done
  echo "$total"
}
load() { cut -d' ' -f1 /proc/loadavg; }

usage() {
  echo "usage: scripts/test-stages.sh start | run NAME COMMAND [ARG...] | report [--page FILE]" >&2
  exit 2
}

case "${1:-}" in
  start)
    mkdir -p build
    printf '# started\t%s\t%s cores\tload %s\n' "$(date '+%F %T')" "$(nproc)" "$(load)" >"$record"
    ;;
  run)
    [ $# -ge 3 ] || usage
    name=$2
    shift 2
    mkdir -p build
    [ -f "$record" ] || printf '# started\t%s\t%s cores\tload %s\n' "$(date '+%F %T')" "$(nproc)" "$(load)" >"$record"
    start=$EPOCHREALTIME
    load_before=$(load)
    status=0
    "$@" || status=$?
    wall=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
    children_cpu
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$wall" "$cpu" "$status" "$load_before" "$(load)" >>"$record"
    if [ "$status" -ne 0 ]; then
      echo "make test: stage '$name' failed (status $status) after ${wall} s" >&2
    fi
    exit "$status"
    ;;
  report)
    page=""
    if [ "${2:-}" = --page ]; then
      page=${3:?--page needs a file}
    elif [ $# -gt 1 ]; then
      usage
    fi
    [ -f "$record" ] || { echo "test-stages: no run recorded ($record)" >&2; exit 1; }
    /usr/bin/python3 - "$record" "$page" <<'PY'
import re, sys
record, page = sys.argv[1], sys.argv[2]
head, rows = "", []
for line in open(record):
    f = line.rstrip("\n").split("\t")
    if line.startswith("#"):
        head = ", ".join(f[1:]).replace("load ", "machine load ") + " at the start"
    elif len(f) >= 4:
        rows.append((f[0], float(f[1]), float(f[2]), int(f[3]), f[4] if len(f) > 4 else "?", f[5] if len(f) > 5 else "?"))
wall = sum(r[1] for r in rows)
cpu = sum(r[2] for r in rows)
table = ["| stage | wall (s) | CPU, user + system (s) | load before, after |", "|---|---:|---:|---|"]
for name, w, c, status, l0, l1 in rows:
    mark = "" if status == 0 else f" (failed, status {status})"
    table.append(f"| {name}{mark} | {w:.0f} | {c:.0f} | {l0}, {l1} |")
table.append(f"| **all stages** | **{wall:.0f}** ({wall / 60:.1f} min) | **{cpu:.0f}** ({cpu / 60:.1f} min) | |")
print(f"make test stages ({head}):")
print("\n".join(table))
if page:
    text = open(page).read()
    pattern = r"<!-- make-test.*?<!-- /make-test -->\n?"
    m = re.search(pattern, text, re.S)
    if not m:
        sys.exit(f"test-stages: {page} has no make-test section to fill (<!-- make-test --> ... <!-- /make-test -->)")
    block = m.group(0)
    # The measured table sits between its own markers inside the section; the prose around it stays.
    inner = re.compile(r"(<!-- make-test-table -->\n).*?(<!-- /make-test-table -->)", re.S)
    if not inner.search(block):
        sys.exit(f"test-stages: the make-test section of {page} has no table markers")
    new = inner.sub(lambda m: m.group(1) + f"The stages of the run of {head}:\n\n" + "\n".join(table) + "\n" + m.group(2), block)
    open(page, "w").write(text.replace(block, new))
    print(f"test-stages: table written to {page}")
PY
    ;;
  *)
    usage
    ;;
esac
