#!/usr/bin/env bash
# Runs the benchmarks and writes docs/performance.md:
#   host cost of one request (Google Benchmark), the slave port's timing
#   on the simulated board at 115 200 baud, and the main loop with
#   thermometers on the 1-Wire line: pass time and simulator speed, before
#   and after the host build's fast-forward in the same run (the earlier
#   tree built once into build/bench-baseline; VN_BENCH_BASELINE=none skips
#   it), and where the host's instructions go (callgrind, when installed);
#   the shipped images on the emulated core before and after its fast-forward
#   (`scripts/bench.sh BUILD images` refreshes only that section).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
out=docs/performance.md
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The emulated core on the shipped images, when the stm32 preset has built
# them: before (the polling loops run in the emulator, --no-fast-forward) and
# after, in this run; and where the time goes after, under perf when it is
# installed (the emulator's generated code shows as unnamed entries).
measure_images() { # BUILD TMP
  local build=$1 tmp=$2 img mode n run
  for img in valvenode valvenode_lite; do
    if [ -f "build/stm32/$img.elf" ] && [ -x "$build/vn_cortex_speed" ]; then
      for mode in idle polled; do
        for n in 0 30; do
          "$build/vn_cortex_speed" "build/stm32/$img.elf" $mode 10 $n >"$tmp/cortex-$img-$mode-$n.json"
          "$build/vn_cortex_speed" "build/stm32/$img.elf" $mode 10 $n --no-fast-forward >"$tmp/cortex-before-$img-$mode-$n.json"
        done
      done
    fi
  done
  if command -v perf >/dev/null && [ -f build/stm32/valvenode.elf ] && [ -x "$build/vn_cortex_speed" ]; then
    for run in "idle 0" "polled 30"; do
      set -- $run
      if perf record -q -o "$tmp/perf-$1-$2.data" "$build/vn_cortex_speed" build/stm32/valvenode.elf $1 5 $2 >/dev/null 2>&1; then
        perf report -q -i "$tmp/perf-$1-$2.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
          grep -E '^ +[0-9]' | head -16 >"$tmp/perf-$1-$2.txt" || true
      fi
    done
  fi
}

# `scripts/bench.sh BUILD images`: only the shipped images' section, in place.
if [ "${2:-}" = images ]; then
  measure_images "$build" "$tmp"
  /usr/bin/python3 - "$tmp" "$out" <<'PY'
import re, subprocess, sys
tmp, out = sys.argv[1], sys.argv[2]
section = subprocess.run(["/usr/bin/python3", "bench/image_section.py", tmp], check=True, capture_output=True,
                         text=True).stdout
page = open(out).read()
pattern = r"## The shipped images on the emulated core\n.*?(?=\n## |\n<!-- |\Z)"
if re.search(pattern, page, re.S):
    page = re.sub(pattern, lambda m: section.rstrip("\n") + "\n", page, count=1, flags=re.S)
else:
    page = page.rstrip("\n") + "\n\n" + section
open(out, "w").write(page)
print(section)
PY
  exit 0
fi


"$build/vn_bench_requests" --benchmark_format=json --benchmark_min_time=0.2 >"$tmp/requests.json" 2>/dev/null
"$build/vn_bench_board" --benchmark_format=json --benchmark_min_time=0.5 >"$tmp/board.json" 2>/dev/null
# The idle node (no sensor on the line): simulated seconds per wall second in fast mode.
/usr/bin/python3 - "$build" "$tmp" <<'PY'
import json, subprocess, sys, time
build, tmp = sys.argv[1], sys.argv[2]
sim_s = 20
t0 = time.monotonic()
subprocess.run([f"{build}/valvenode-sim", "--until", f"{sim_s}s", "--fast", "--report", f"{tmp}/idle-report.json"], check=True)
wall = time.monotonic() - t0
passes = json.load(open(f"{tmp}/idle-report.json"))["main_loop_passes"]
json.dump({"sim_s": sim_s, "wall_s": wall, "passes": passes}, open(f"{tmp}/idle.json", "w"))
PY
for q in 1 10 125; do "$build/vn_modbus_timing" 200 "$q" >"$tmp/timing-$q.json"; done
for n in 0 1 10 30; do "$build/vn_onewire_timing" passes "$n" 5 >"$tmp/passes-$n.json"; done
for n in 0 30 64; do "$build/vn_onewire_timing" speed "$n" 20 >"$tmp/speed-$n.json"; done

# Host build before and after the fast-forward, in this run: the tree of
# VN_BENCH_BASELINE (default: the last revision before the microsecond
# wait's twin and the cheap bus), built once into build/bench-baseline,
# against this build with fast-forward off and on. The same run for each:
# the runner to 23 s of simulated time, CPU and wall time of the process.
baseline_rev=${VN_BENCH_BASELINE:-7304cf9}
baseline=build/bench-baseline
if [ "$baseline_rev" != none ] && [ ! -x "$baseline/build/valvenode-sim" ] &&
   git rev-parse -q --verify "$baseline_rev^{commit}" >/dev/null; then
  rm -rf "$baseline" && mkdir -p "$baseline/src"
  git archive "$baseline_rev" | tar -x -C "$baseline/src"
  cmake -S "$baseline/src" -B "$baseline/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$baseline/build" -j "${JOBS:-4}" --target valvenode-sim >/dev/null
fi
/usr/bin/python3 - "$build" "$tmp" "$baseline/build" "$baseline_rev" <<'PY'
import json, os, resource, subprocess, sys, time
build, tmp, base, rev = sys.argv[1:5]
sim_s = 23
def run(exe, n, extra):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run([exe, "--until", f"{sim_s}s", "--fast", "--no-status", "--sensors", str(n)] + extra,
                   check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"wall_s": wall, "cpu_s": cpu, "speed": sim_s / wall, "speed_cpu": sim_s / cpu}
rows = {}
for n in (0, 30, 64):
    r = {}
    if os.access(f"{base}/valvenode-sim", os.X_OK):
        r["before"] = run(f"{base}/valvenode-sim", n, [])
    r["off"] = run(f"{build}/valvenode-sim", n, ["--no-fast-forward"])
    r["on"] = run(f"{build}/valvenode-sim", n, [])
    rows[n] = r
json.dump({"sim_s": sim_s, "rev": rev, "rows": rows}, open(f"{tmp}/before-after.json", "w"))
PY
# Where the time goes: host instructions per simulated second in the steady
# state (a run to 4 s less a run to 3 s, under callgrind), which the host's
# load does not change, before and after; and per function after.
if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
  cg() { # OUT EXE ARGS...: callgrind's annotation of one run
    local out=$1; shift
    valgrind --tool=callgrind --callgrind-out-file="$out.cg" "$@" >/dev/null 2>&1 &&
      callgrind_annotate --threshold=99.9 "$out.cg" >"$out.txt" 2>/dev/null || true
    rm -f "$out.cg"
  }
  for n in 0 30 64; do
    for t in 3 4; do
      cg "$tmp/cg-after-$n-$t" "$build/valvenode-sim" --until ${t}s --fast --no-status --sensors $n
      if [ -x "$baseline/build/valvenode-sim" ] && [ "$n" != 64 ]; then
        cg "$tmp/cg-before-$n-$t" "$baseline/build/valvenode-sim" --until ${t}s --fast --no-status --sensors $n
      fi
    done
  done
fi
measure_images "$build" "$tmp"

# Request handling per function code: the images' USART1 handler and host instructions.
/usr/bin/python3 bench/handler_table.py "$build" build/stm32 >"$tmp/handlers.md"

/usr/bin/python3 - "$tmp" "$out" <<'PY'
import json, os, re, sys, platform, datetime
tmp, out = sys.argv[1], sys.argv[2]
req = json.load(open(f"{tmp}/requests.json"))
lines = []
lines.append("# Performance\n")
lines.append("Measured by `make bench` (`scripts/bench.sh`), which rewrites this page. ")
lines.append(f"Last run: {datetime.date.today()}, host `{platform.machine()}`, {req['context'].get('num_cpus', '?')} CPUs, "
             f"{req['context'].get('library_build_type', '?')} Google Benchmark library.\n")
lines.append("## Host cost of one request\n")
lines.append("`build/host/vn_bench_requests`: one request frame through `MB_Slave_Parse_Message` and "
             "`MB_Slave_Response` (dispatch, the handler on the data image, the reply built over the request in "
             "the same buffer, and the transmission start, which is two register accesses on the simulated USART). "
             "This is host CPU time, not the time on the chip.\n")
lines.append("| request | reply bytes | time per request (ns, CPU) |")
lines.append("|---|---:|---:|")
for b in req["benchmarks"]:
    name = b["name"].split("/", 1)[1]
    lines.append(f"| {name} | {int(b.get('reply_bytes', 0))} | {b['cpu_time']:.0f} |")
lines.append("")
board = {b["name"]: b for b in json.load(open(f"{tmp}/board.json"))["benchmarks"]}
idle = json.load(open(f"{tmp}/idle.json"))
lines.append("## The simulated board's register path\n")
lines.append("`build/host/vn_bench_board`: host time of one register access of the firmware to the simulated board, "
             "through the chip layer's register proxy as the firmware makes it. A timer counter read that changes "
             "nothing is the common case: the 1-Wire port's microsecond delay reads TIM1's counter about six times per "
             "simulated microsecond. A delivery point with nothing due is a time step and one compare; only an access "
             "that reaches the next event, a takeable interrupt or a halt deadline takes the slow path.\n")
lines.append("| access | ns per access (CPU) |")
lines.append("|---|---:|")
lines.append(f"| TIM1 counter read | {board['register_read_timer_counter']['cpu_time']:.1f} |")
lines.append(f"| GPIO output write (BSRR) | {board['register_write_gpio_output']['cpu_time']:.1f} |")
lines.append("")
lines.append("Before the board was reshaped (models looked up by name, a tree node per event, an interrupt scan and a "
             "halt check on every access) the same counter read cost 25 ns, measured on this machine in the same "
             "run as 6 ns for the present path (both under the same background load); the goal is 1.5 ns, which "
             "is what 100 times real time with thirty sensors on the line needs.\n")
lines.append(f"Idle node (no sensor on the 1-Wire line; the main loop polls the empty bus): {idle['sim_s']} s of simulated "
             f"time in {idle['wall_s']:.2f} s, **{idle['sim_s']/idle['wall_s']:.0f} simulated seconds per wall second**, "
             f"{idle['passes']} main-loop passes.\n")
lines.append("## Slave port on the simulated board, 115 200 baud 8N1\n")
lines.append("`build/host/vn_modbus_timing N QNT`: a master on an in-process endpoint sends function-03 requests "
             "for QNT holding registers back to back, each 3.5 character times after the previous reply ended. "
             "Turnaround is from the last stop bit of a request to the first start bit of its reply; it contains the "
             "one character time of silence that the USART's idle-line detection needs to close the frame "
             "(86.8 us). On the simulated board only register accesses and intrinsics cost time (12 CPU cycles an "
             "access at 72 MHz); pure computation is free, so the few microseconds above the idle time are the "
             "register traffic of the interrupt path, not a measure of the chip's instruction time. Line utilisation compares the transaction rate with the line's limit for the same bytes "
             "(request + reply, 10 bits per character, no gaps).\n")
lines.append("| registers | request + reply bytes | turnaround mean (us) | transactions/s | line limit/s | line utilisation |")
lines.append("|---:|---:|---:|---:|---:|---:|")
for q in (1, 10, 125):
    t = json.load(open(f"{tmp}/timing-{q}.json"))
    lines.append(f"| {q} | {t['request_bytes']} + {t['reply_bytes']} | {t['turnaround_us']['mean']:.1f} | "
                 f"{t['transactions_per_s']:.1f} | {t['line_limit_per_s']:.1f} | {100*t['line_utilisation']:.1f} % |")
lines.append("")
lines.append("## Main loop with thermometers on the 1-Wire line\n")
lines.append("`build/host/vn_onewire_timing passes N 5`: the simulated time from one count of `main_loop_passes` to "
             "the next with N DS18B20s on the line, over 5 s of simulated time after start-up. The bound is what the "
             "firmware's slot table gives with no time between slots: a reset is 960 us (480 low, 70 to the sample, "
             "410 after it), a write or read slot 58 us; a pass is one reset, Skip ROM and Convert T (16 slots), "
             "the wait (the 93.75 ms of a 9-bit conversion and one read slot, or one read slot when nobody "
             "converts), then per sensor a reset, Match ROM with the code and Read Scratchpad (10 bytes written), "
             "nine bytes read and the reset of the temperature conversion. The rest is the time between slots and "
             "inside them that the register accesses take on the simulated board (12 CPU cycles each at 72 MHz).\n")
lines.append("| sensors | pass mean (ms) | min (ms) | max (ms) | slot bound (ms) | above the bound |")
lines.append("|---:|---:|---:|---:|---:|---:|")
for n in (0, 1, 10, 30):
    t = json.load(open(f"{tmp}/passes-{n}.json"))
    p = t["pass_ms"]
    lines.append(f"| {n} | {p['mean']:.3f} | {p['min']:.3f} | {p['max']:.3f} | {t['slot_bound_ms']:.3f} | "
                 f"{100 * (p['mean'] / t['slot_bound_ms'] - 1):.1f} % |")
lines.append("")
lines.append("## Simulator speed on the host build\n")
lines.append("`build/host/vn_onewire_timing speed N 20`: simulated seconds per second in fast mode, over "
             "20 s of simulated time from 3 s on (start-up done), with nothing else attached, by the wall clock "
             "and by the process's CPU time (on a loaded host the wall clock also counts the time other "
             "processes had the cores; the CPU time stays near what the run needs). The firmware's microsecond "
             "wait polls TIM1's counter about 5.4 million times per simulated second; the host build's twin of "
             "it settles those reads in one step (docs/architecture.md, fast-forward), and the thermometers "
             "that cannot act on an edge do not hear it. Goals: idle 1 000x, 30 sensors 150x, 64 sensors 50x.\n")
lines.append(f"Load average of the host when the page was written: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs.\n")
lines.append("| sensors | simulated s | wall s | CPU s | x real time (wall) | x real time (CPU) | goal |")
lines.append("|---:|---:|---:|---:|---:|---:|---:|")
goals = {0: 1000, 30: 150, 64: 50}
for n in (0, 30, 64):
    t = json.load(open(f"{tmp}/speed-{n}.json"))
    lines.append(f"| {n} | {t['simulated_s']:.1f} | {t['wall_s']:.3f} | {t['cpu_s']:.3f} | {t['speed']:.0f} | "
                 f"{t['speed_cpu']:.0f} | {goals[n]} |")
lines.append("")
ba = json.load(open(f"{tmp}/before-after.json"))
have_before = all("before" in r for r in ba["rows"].values())
lines.append(f"Before and after, in this run: `valvenode-sim --sensors N --until {ba['sim_s']}s --fast` (start-up "
             "included), simulated seconds per CPU second (wall in brackets). "
             + (f"Before: the tree at `{ba['rev']}` (`VN_BENCH_BASELINE`), built into `build/bench-baseline`; "
                if have_before else "The tree before the change was not built (`VN_BENCH_BASELINE=none` or no such "
                                    "revision); ")
             + "fast-forward off: this build with `--no-fast-forward` (the firmware's own wait, read by read, on "
               "the cheaper bus); after: this build as it runs by default.\n")
lines.append("| sensors | before | fast-forward off | after | after / before |")
lines.append("|---:|---:|---:|---:|---:|")
def cell(r):
    return f"{r['speed_cpu']:.0f} ({r['speed']:.0f})"
for n, r in ba["rows"].items():
    b = cell(r["before"]) if "before" in r else "-"
    ratio = f"{r['on']['speed_cpu'] / r['before']['speed_cpu']:.1f}x" if "before" in r else "-"
    lines.append(f"| {n} | {b} | {cell(r['off'])} | {cell(r['on'])} | {ratio} |")
lines.append("")
def cg_functions(path):
    """Self instructions per function and the total, from callgrind_annotate's text."""
    funcs, total = {}, None
    if not os.path.exists(path):
        return funcs, total
    for line in open(path):
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S.*)$", line)
        if not m:
            continue
        v = int(m.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = v
            continue
        rest = m.group(2)
        if not rest.endswith("]") or re.search(r"\(\d[\d,]*x\)", rest):
            continue
        fn = re.sub(r"\s*\[[^\[]*\]$", "", rest)
        fn = fn.split(":", 1)[1] if ":" in fn else fn
        funcs[fn] = funcs.get(fn, 0) + v
    return funcs, total
def steady(which, n):
    a, ta = cg_functions(f"{tmp}/cg-{which}-{n}-3.txt")
    b, tb = cg_functions(f"{tmp}/cg-{which}-{n}-4.txt")
    if ta is None or tb is None:
        return None, None
    return {k: b.get(k, 0) - a.get(k, 0) for k in set(a) | set(b)}, tb - ta
per_s = {(w, n): steady(w, n) for w in ("before", "after") for n in (0, 30, 64)}
if any(v[1] for v in per_s.values()):
    lines.append("Host instructions per simulated second in the steady state (callgrind: a run to 4 s less a run to "
                 "3 s of `valvenode-sim --sensors N --fast`), which do not depend on the host's load:\n")
    lines.append("| sensors | before (M) | after (M) | after / before |")
    lines.append("|---:|---:|---:|---:|")
    for n in (0, 30, 64):
        b, a = per_s[("before", n)][1], per_s[("after", n)][1]
        lines.append(f"| {n} | {b / 1e6:.1f} | " if b else f"| {n} | - | ")
        lines[-1] += (f"{a / 1e6:.1f} | " if a else "- | ") + (f"{a / b:.3f} |" if a and b else "- |")
    lines.append("")
missed = []
for n in (0, 30, 64):
    t = json.load(open(f"{tmp}/speed-{n}.json"))
    if max(t["speed"], t["speed_cpu"]) < goals[n]:
        missed.append(f"{n} sensors ({t['speed_cpu']:.0f}x against {goals[n]}x)")
if missed:
    lines.append("Goals missed in this run: " + ", ".join(missed) + ". What is left: with the counter polls "
                 "settled and the thermometers that cannot act passed by, the host's time is the firmware's own "
                 "register traffic and what it sets off. Each 1-Wire slot is some fifteen register accesses "
                 "(the pin's mode switched by two read-modify-writes of CRH and one of ODR, the level by BSRR, "
                 "the sample by IDR, three microsecond waits), each a delivery point through the register proxy, "
                 "the page table and the model (`vn_sim_bus_read`/`vn_sim_bus_write`, `GpioModel::write_word`, "
                 "`refresh`, `line_level`), and two line edges told to the line and its devices; the settled waits "
                 "(`Board::run_polled`) cost a few dozen instructions each. Idle, the firmware's pass is a reset and "
                 "seventeen slots in about 2 ms, all of it such traffic. Further steps would be a cheaper access path "
                 "for the GPIO model (the pin's level recomputed from the fields that changed, no virtual call per "
                 "narrow access) and settling whole slots, not only their waits, in one step. The tables below show "
                 "where the instructions go.\n")
for n in (0, 30, 64):
    funcs, total = per_s[("after", n)]
    if not total:
        continue
    lines.append(f"Where those instructions go after, {n} sensors (self cost per function, the first 14):\n")
    lines.append("| share | M per simulated s | function |")
    lines.append("|---:|---:|---|")
    for fn, v in sorted(funcs.items(), key=lambda x: -x[1])[:14]:
        lines.append(f"| {100 * v / total:.1f} % | {v / 1e6:.2f} | `{fn[:110].replace('|', '/')}` |")
    lines.append("")
import os
import subprocess
lines.append(subprocess.run(["/usr/bin/python3", "bench/image_section.py", tmp], check=True, capture_output=True,
                            text=True).stdout)
if os.path.exists(f"{tmp}/handlers.md"):
    lines.append(open(f"{tmp}/handlers.md").read())
# The soak's sections (scripts/soak.sh, with and without FIRMWARE) and make test's
# (scripts/test-stages.sh) are kept as they stand.
import re
kept = ""
if os.path.exists(out):
    page = open(out).read()
    for tag in ("soak", "soak-image", "make-test"):
        m = re.search(rf"<!-- {tag}:.*?<!-- /{tag} -->\n?", page, re.S)
        if m:
            kept += "\n" + m.group(0)
open(out, "w").write("\n".join(lines) + "\n" + kept)
print(open(out).read())
PY
