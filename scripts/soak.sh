#!/usr/bin/env bash
# The soak (`make soak`, not part of `make test`): the node in the host-asan
# build (AddressSanitizer and UndefinedBehaviorSanitizer) for SECONDS of
# simulated time, an hour by default, polled back to back with line faults
# injected between the requests (tests/soak/soak.cpp). The full result goes
# to BUILD/soak.json, its summary to the "Soak" section of
# docs/performance.md (scripts/bench.sh keeps that section). Fails when the
# node lost anything. Then the 1-Wire bus against the node's own interrupts
# on both shipped images (tests/board/test_bus_under_load.cpp): thirty
# sensors under the largest requests, BUS_LOAD_RUNS boots and as many
# rescans per image (200 by default; `make test` runs 20).
# With FIRMWARE=build/stm32/valvenode.elf the node is that shipped image on
# the emulated core (in the host build by default: under the sanitizers they
# would watch only the emulator and the models); its result goes to
# BUILD/soak-IMAGE.json and the page's "Soak on the shipped image" section.
#   [FIRMWARE=ELF] scripts/soak.sh [BUILD [SECONDS [SEED]]]
set -euo pipefail
cd "$(dirname "$0")/.."
firmware=${FIRMWARE:-}
if [[ -n $firmware ]]; then
    [[ -f $firmware ]] || { echo "soak: no image $firmware (make images builds it)" >&2; exit 2; }
    build=${1:-build/host}
else
    build=${1:-build/host-asan}
fi
seconds=${2:-3600}
seed=${3:-1}
cmake --build "$build" --target vn_soak >/dev/null
if [[ -n $firmware ]]; then
    result="$build/soak-$(basename "$firmware" .elf).json"
    echo "soak: $seconds s of simulated time, $firmware on the emulated core in $build (seed $seed)..."
else
    result="$build/soak.json"
    echo "soak: $seconds s of simulated time in $build (seed $seed)..."
fi
start=$(date +%s)
status=0
# A small quarantine keeps the resident size a measure of the process, not of
# the freed blocks the sanitizer holds back.
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16} "$build/vn_soak" "$seconds" "$seed" $firmware >"$result" || status=$?
wall=$(($(date +%s) - start))

/usr/bin/python3 - "$result" "$wall" "$build" docs/performance.md "$firmware" <<'PY'
import datetime, json, os, re, sys
result, wall, build, page, firmware = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
r = json.load(open(result))
lost = r["lost"]
mem = r["memory_kb"]
kinds = ", ".join(f"{k} {v}" for k, v in sorted(r["faults_by_kind"].items()))
rows = [
    ("simulated time", f"{r['simulated_s']:.0f} s ({wall} s of wall time)"),
    ("requests served", f"{r['requests_served']} of {r['requests_sent']} sent ({r['sent_again_after_a_fault']} sent "
                        "again while the node recovered from a fault)"),
    ("acknowledged writes", f"{r['acknowledged_writes']}"),
    ("readings compared with the last acknowledged write", f"{r['readings_compared']}"),
    ("faults injected", f"{r['faults_injected']}: {kinds}"),
    ("receive overruns the node met", f"{r['node']['overruns']}"),
    ("sensors", f"{r['sensors']['found']} of {r['sensors']['on_the_line']} found; "
                f"{r['sensors']['readings_compared']} readings compared with their sensors, away from a sensor fault"),
    ("rescans", f"{r['sensors']['rescans']}, of which {r['sensors']['rescans_in_a_sensor_fault']} met a sensor fault; "
                f"{r['sensors']['readings_not_promised_after_such_a_rescan']} readings of sensors such a rescan may have "
                f"left out or not set up were not compared ({r['sensors']['of_which_differed_from_their_sensor']} of them "
                "differed from their sensor)"),
    ("sensor faults injected", f"{r['sensors']['faults_injected']}: " +
     ", ".join(f"{k} {v}" for k, v in sorted(r["sensors"]["faults_by_kind"].items()))),
    ("worst time from a fault to the first answer", f"{r['worst_recovery_ms']:.1f} ms (one watchdog period: 500 ms)"),
    ("lost: wrong readings / requests unanswered with no fault in the way / recoveries over 500 ms / image words "
     "differing from the acknowledged writes / wrong sensor readings",
     f"{lost['wrong_readings']} / {lost['unanswered_without_fault']} / {lost['slow_recoveries']} / "
     f"{lost['image_words_differing']} / {lost['wrong_sensor_readings']}"),
    ("heap in use at start and end", f"{mem['heap_start']} KB, {mem['heap_end']} KB"),
    ("resident memory at start and end", f"{mem['rss_start']} KB, {mem['rss_end']} KB"),
    ("verdict", "nothing lost" if r["clean"] else "**LOST: " + "; ".join(r["problems"]) + "**"),
]
tag = "soak-image" if firmware else "soak"
if firmware:
    head = [f"<!-- {tag}: written by scripts/soak.sh with FIRMWARE; scripts/bench.sh keeps it -->",
            "## Soak on the shipped image\n",
            f"`make soak FIRMWARE={firmware}`: the same soak as in the section \"Soak\", with `{firmware}` on the emulated core "
            "instead of the host-built firmware, so that every request's handler takes the time it takes on the "
            "chip and the 1-Wire slots and resets meet those interrupts where they fall. Built in "
            f"`{build}` (the image's code runs in the emulator, which the emulated core's own tests run under the "
            "sanitizers). The faults include bursts of the largest requests the map answers (FC03 x125, FC16 x123, "
            "FC01 x1000, FC15 x800) followed by a rescan.\n"]
else:
    head = [f"<!-- {tag}: written by scripts/soak.sh; scripts/bench.sh keeps it -->", "## Soak\n",
           "`make soak` (`scripts/soak.sh`, not part of `make test`): the node in the `host-asan` build "
           "(AddressSanitizer and UndefinedBehaviorSanitizer) on the simulated board with thirty DS18B20s on its "
           "1-Wire line, polled back to back by the fault campaigns' master (`tests/support/fault_master.h`): a "
           "random mix of reads and writes of the reserved holding registers and coils 0 to 47, every reply checked "
           "against the last acknowledged write, and a line fault of a random kind after every 20 requests (noise "
           "bursts, truncated frames, bytes lost in the middle of a frame, an overrun storm with the serial interrupt "
           "held off up to 600 ms, the master gone in the middle of a frame for up to 2 s, a burst of the largest "
           "requests the map answers with a rescan). Once a minute a sensor "
           "meets a fault of its own for up to 5 s (unplugged, corrupted scratchpads, a conversion that never ends, "
           "the line held low up to 2 s); once a second every reading further than 4 s from a sensor fault is "
           "compared with its sensor's temperature, except, until the next rescan clear of sensor faults, a sensor that a "
           "rescan during a sensor fault may have left out of the list or failed to set up (the node lists what its "
           "search found and reads a sensor only once set up; the next rescan mends it). The heap in use is what a leak would grow; the resident size "
           "also holds the sanitizers' own tables and quarantine.\n"]
section = head + [f"Last run: {datetime.date.today()}, seed {r['seed']}, `{result}`.\n", "| | |", "|---|---|"]
section += [f"| {a} | {b} |" for a, b in rows]
section += ["", f"<!-- /{tag} -->"]
text = open(page).read() if os.path.exists(page) else "# Performance\n"
block = "\n".join(section) + "\n"
pattern = rf"<!-- {tag}:.*?<!-- /{tag} -->\n?"
if re.search(pattern, text, re.S):
    text = re.sub(pattern, lambda m: block, text, flags=re.S)
else:
    text = text.rstrip("\n") + "\n\n" + block
open(page, "w").write(text)
print("\n".join(section))
PY
# The bus under load runs on both images whichever build the soak took; the
# board tests on the images exist in the host build only (under the
# sanitizers they would watch only the emulator and the models).
runs=${BUS_LOAD_RUNS:-200}
images=build/host
[[ -f $images/CMakeCache.txt ]] || cmake --preset host >/dev/null
for t in vn_board_image_tests vn_board_image_lite_tests; do
    [[ -x $images/$t ]] || cmake --build "$images" --target "$t" >/dev/null
    echo "soak: thirty sensors under load on the image ($t): $runs boots and $runs rescans (seed $seed)..."
    log="$images/soak-bus-load-$t.log"
    if VN_BUS_LOAD_RUNS=$runs VN_BUS_LOAD_SEED=$seed "$images/$t" --gtest_filter='BusUnderLoad*' >"$log" 2>&1; then
        echo "soak: $(grep -c '^\[       OK \]' "$log") runs passed ($log)"
    else
        echo "soak: the bus lost sensors under load: $(grep -m1 -E 'sensor count|not found|wrong' "$log" || echo "see $log")"
        status=1
    fi
done
exit $status
