#!/usr/bin/env bash
# pymodbus polling the node back to back over the pseudo-terminal while the
# node reads 30 thermometers pass after pass.
source "$(dirname "$0")/lib.bash"
script="$(dirname "$0")/pymodbus_sensors.py"
/usr/bin/python3 "$script" - "$WORK/sensors.toml" 0
"${SIM[@]}" --board "$WORK/sensors.toml" --pty "$TTY" --realtime --until 60s >"$WORK/node.log" 2>&1 &
NODE_PID=$!
wait_pty
settle
polls=150
if emulated; then polls=75; fi # the emulated core: half the polling, the same checks
/usr/bin/python3 "$script" "$TTY" "$WORK/sensors.toml" "$polls" || { cat "$WORK/node.log"; exit 1; }
! grep -q "bus conflict" "$WORK/node.log" || fail "bus conflict: $(cat "$WORK/node.log")"
