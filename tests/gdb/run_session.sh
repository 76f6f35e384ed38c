#!/usr/bin/env bash
# Debugs a shipped image with Debian's gdb-multiarch in batch mode through
# the runner's stub, running tests/gdb/debug_image.gdb (the README's
# session), and checks what gdb, the runner and the master saw.
#   run_session.sh RUNNER IMAGE
set -u
runner=$1 image=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
gdb=$(command -v gdb-multiarch) || { echo "gdb-multiarch is missing: scripts/setup.sh installs it" >&2; exit 1; }
[ -f "$image" ] || { echo "$image is missing: build the stm32 preset first" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export VN_PTY=$work/node VN_OUT=$work

"$runner" --firmware "$image" --sensors 3 --pty "$VN_PTY" --log-frames --no-status --gdb 0 \
    >"$work/frames" 2>"$work/runner" &
pid=$!
for _ in $(seq 100); do
    VN_GDB_PORT=$(sed -n 's/^.*GDB remote stub on 127\.0\.0\.1:\([0-9]*\).*$/\1/p' "$work/runner")
    [ -n "$VN_GDB_PORT" ] && [ -e "$VN_PTY" ] && break
    sleep 0.1
done
[ -n "$VN_GDB_PORT" ] || { echo "no stub port in the runner's lines:"; cat "$work/runner"; exit 1; }
export VN_GDB_PORT

timeout 120 "$gdb" -batch -nx -ex "target remote 127.0.0.1:$VN_GDB_PORT" -x tests/gdb/debug_image.gdb "$image" \
    >"$work/gdb" 2>&1
gdb_status=$?
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill "$pid" 2>/dev/null # still running: the session did not end it
wait "$pid"
runner_status=$?

failures=0
check() { # description, then a command that must succeed
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
seen() { grep -qE -- "$1" "$2"; }
check "gdb ran the session" test "$gdb_status" -eq 0
check "the run ended by the debugger's kill with status 0" test "$runner_status" -eq 0
check "stopped at main" seen '^Breakpoint 1, .*main' "$work/gdb"
check "stopped in the 1-Wire search" seen 'Breakpoint 2, .*OneWire_Search' "$work/gdb"
check "a DS18B20's ROM code (family 0x28) read" seen '^\$1 = \{0x28, ' "$work/gdb"
check "print hdallas shows the structure" seen '^\$2 = \{.*onewire = 0x2000[0-9a-f]*.*ds_devices = ' "$work/gdb"
check "the watchpoint fired on the master's write" seen '^New value = 250' "$work/gdb"
check "the read watchpoint fired where the firmware read the register for the master" \
    awk '/^Hardware read watchpoint [0-9]+: MB_DATA.HoldRegs.set_Temp\[0\]/ { at = NR }
         at && NR - at <= 3 && /^Value = [0-9]+$/ { value = 1 } at && /in MB_Copy_Words/ { where = 1 }
         END { exit !(value && where) }' "$work/gdb"
check "the access watchpoint fired on the master's read, then on its write after a pass" \
    awk '/^Hardware access \(read\/write\) watchpoint [0-9]+: MB_DATA.HoldRegs.set_Temp\[0\]/ { at = NR }
         at && NR - at <= 3 && /^Value = [0-9]+$/ { read = 1 } read && at && NR - at <= 3 && /^New value = 251$/ { written = 1 }
         END { exit !(read && written) }' "$work/gdb"
check "a breakpoint inside an IT block stopped at its IT instruction" seen '^IT block: stopped at \+0, IT state 0$' "$work/gdb"
check "stepi went through the IT block one instruction at a time, with its IT state" \
    awk '/^IT block: stopped at \+2, IT state [1-9]/ { a = 1 } /^IT block: stopped at \+4, IT state [1-9]/ { b = a }
         END { exit !b }' "$work/gdb"
check "the IT block computed the bit from the flags" \
    awk '/^IT block: stopped at \+6, IT state 0, bit [01] with Z [01]$/ { ok = ($(NF - 3) + $NF == 1) } END { exit !ok }' "$work/gdb"
check "a raw client's breakpoint inside the IT block stopped there, with its IT state" \
    seen '^raw: stopped at the breakpoint inside the IT block, IT state [1-9]' "$work/gdb"
check "a step went into USART1_IRQHandler" seen '^USART1_IRQHandler in section' "$work/gdb"
check "three thermometers enumerated" seen '^\$[0-9]+ = 3$' "$work/gdb"
check "monitor reset: main again" test "$(grep -c '^Breakpoint [0-9]*, main ()' "$work/gdb")" -eq 2
check "monitor reset: the globals not yet set up" seen '^\$[0-9]+ = \(OneWire_t \*\) 0x0$' "$work/gdb"
check "monitor reset: the holding register reads 0 again" seen '^\$[0-9]+ = 0$' "$work/gdb"
check "a second debugger refused in one line" seen '^second debugger: \$E\.another debugger is attached' "$work/gdb"
check "malformed packet: error reply" seen '^raw: malformed read E01' "$work/gdb"
check "unknown register: error reply" seen '^raw: unknown register E01' "$work/gdb"
check "oversize packet: error reply" seen '^raw: oversize E02' "$work/gdb"
check "bad checksum: asked again" seen '^raw: bad checksum answered -' "$work/gdb"
check "the core as it was after the bad packets" seen '^raw: registers unchanged' "$work/gdb"
check "a write into the flash refused" seen '^raw: flash write E03' "$work/gdb"
check "the flash as it was" seen '^raw: flash unchanged' "$work/gdb"
check "the refusal said in one line" seen 'gdb: write to flash at 0x8000000 refused' "$work/runner"

# Time stood still: the three `monitor time` lines of the wait around the
# wall-clock sleep are equal, the request is answered within a few ms of the
# board's time, the frame log shows it there, and the master had its answer.
mapfile -t times < <(sed -n 's/^\([0-9.]*\) s of simulated time$/\1/p' "$work/gdb")
check "three monitor time lines" test "${#times[@]}" -eq 3
if [ "${#times[@]}" -eq 3 ]; then
    check "no time passed over the wall-clock wait" test "${times[0]}" = "${times[1]}"
    # 2 s of wall clock went by: the board's time shows none of it. The
    # request waiting on the pty is taken at the next look at the endpoints
    # after the stopped instant (a quarter of a millisecond of simulated time
    # when the host keeps up; never more than the pacing's 20 ms of lag).
    check "the queued request was served within 25 ms of the board's time" \
        awk -v a="${times[1]}" -v b="${times[2]}" 'BEGIN { exit !(b - a > 0 && b - a < 0.025) }'
    check "the frame log shows the request and its reply right after the stopped instant" \
        awk -v a="${times[1]}" '/request  03 04 00 00 00 01/ { t = $1 + 0; found = 1 } /reply    03 04 02/ { r = $1 + 0 }
            END { exit !(found && t >= a && t - a < 0.025 && r > t && r - t < 0.01) }' "$work/frames"
fi
check "the master had its answer, no time-out" seen '^03 04 02 ' "$work/answer"

if [ "$failures" -ne 0 ]; then
    echo "---- gdb"; cat "$work/gdb"
    echo "---- runner"; cat "$work/runner"
    echo "---- frames"; cat "$work/frames"
    exit 1
fi
