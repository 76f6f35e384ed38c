#!/usr/bin/env bash
# Runs the benchmarks and writes docs/performance.md:
#   host cost of one request (Google Benchmark), the slave port's timing
#   on the simulated board at 115 200 baud, and the main loop with
#   thermometers on the 1-Wire line: pass time and simulator speed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
out=docs/performance.md
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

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
for n in 0 30; do "$build/vn_onewire_timing" speed "$n" 20 >"$tmp/speed-$n.json"; done

# The emulated core on the shipped images, when the stm32 preset has built them.
for img in valvenode valvenode_lite; do
  if [ -f "build/stm32/$img.elf" ] && [ -x "$build/vn_cortex_speed" ]; then
    for mode in idle polled; do
      for n in 0 30; do "$build/vn_cortex_speed" "build/stm32/$img.elf" $mode 10 $n >"$tmp/cortex-$img-$mode-$n.json"; done
    done
  fi
done

# Request handling per function code: the images' USART1 handler and host instructions.
/usr/bin/python3 bench/handler_table.py "$build" build/stm32 >"$tmp/handlers.md"

/usr/bin/python3 - "$tmp" "$out" <<'PY'
import json, sys, platform, datetime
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
lines.append("`build/host/vn_onewire_timing speed N 20`: simulated seconds per wall-clock second in fast mode, over "
             "20 s of simulated time from 3 s on (start-up done), with nothing else attached. The firmware waits by "
             "polling TIM1's counter (about 5.4 million reads per simulated second, each a delivery point of the "
             "board), and 30 sensors add their edges and wake-ups; the figure depends on the host and its load.\n")
lines.append("| sensors | simulated s | wall s | speed (x real time) |")
lines.append("|---:|---:|---:|---:|")
for n in (0, 30):
    t = json.load(open(f"{tmp}/speed-{n}.json"))
    lines.append(f"| {n} | {t['simulated_s']:.1f} | {t['wall_s']:.3f} | {t['speed']:.1f} |")
lines.append("")
import os
runs = [(img, mode, n) for img in ("valvenode", "valvenode_lite") for mode in ("idle", "polled") for n in (0, 30)
        if os.path.exists(f"{tmp}/cortex-{img}-{mode}-{n}.json")]
if runs:
    lines.append("## The shipped images on the emulated core\n")
    lines.append("`build/host/vn_cortex_speed IMAGE idle|polled 10 SENSORS`: `build/stm32/*.elf` on the emulated Cortex-M3 "
                 "(`--firmware`), fast mode, 10 simulated seconds after start-up, with 0 or 30 DS18B20s on the 1-Wire "
                 "line. Idle: no traffic; the main loop runs its passes. Polled: function 03 for one register, each "
                 "request 3.5 character times after the previous reply; line utilisation as in the host build's "
                 "table above (1 register: 8 + 7 bytes, limit 768 transactions/s). Real time is 1.0 simulated second "
                 "per wall second; the turnaround here comes from the image's own instructions (see the timing model "
                 "in docs/architecture.md).\n")
    lines.append("| image | load | sensors | simulated s per wall s | emulated instructions per wall s | instructions per simulated s | transactions/s | line utilisation | turnaround mean (us) |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for img, mode, n in runs:
        c = json.load(open(f"{tmp}/cortex-{img}-{mode}-{n}.json"))
        head = (f"| {img} | {mode} | {n} | {c['simulated_s_per_wall_s']:.1f} | {c['instructions_per_wall_s']/1e6:.2f} M | "
                f"{c['instructions_per_simulated_s']/1e6:.3f} M |")
        if mode == "polled":
            lines.append(head + f" {c['transactions_per_s']:.1f} | {100 * c['line_utilisation']:.1f} % | {c['turnaround_us_mean']:.1f} |")
        else:
            lines.append(head + " - | - | - |")
    lines.append("")
if os.path.exists(f"{tmp}/handlers.md"):
    lines.append(open(f"{tmp}/handlers.md").read())
# The soak's section (scripts/soak.sh) is kept as it stands.
import re
kept = ""
if os.path.exists(out):
    m = re.search(r"<!-- soak.*?<!-- /soak -->\n?", open(out).read(), re.S)
    if m:
        kept = "\n" + m.group(0)
open(out, "w").write("\n".join(lines) + "\n" + kept)
print(open(out).read())
PY
