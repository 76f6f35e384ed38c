#!/usr/bin/env bash
# An independent check of the serial timing: a request from mbpoll and the
# node's reply, traced to VCD and decoded by sigrok's uart and modbus decoders.
source "$(dirname "$0")/lib.bash"
vcd="$WORK/node.vcd"
"${SIM[@]}" --pty "$TTY" --realtime --until 5s --vcd "$vcd" >"$WORK/node.log" 2>&1 &
NODE_PID=$!
wait_pty
settle
mbpoll -m rtu -a 3 -b 115200 -P none -o 1 -1 -0 -t 4 -r 100 "$TTY" 4660 >/dev/null || fail "write register 100"
wait "$NODE_PID" || fail "node run"
NODE_PID=""
out=$(sigrok-cli -I vcd -i "$vcd" \
  -P uart:rx=USART1_RX:tx=USART1_TX:baudrate=115200:parity=none,modbus:scchannel=TX:cschannel=RX -A modbus 2>&1)
expect_contains "$out" "Slave ID: 3" "decoded address"
expect_contains "$out" "Function 6: Write Single Register" "decoded function"
[ "$(grep -c "CRC correct" <<<"$out")" -eq 2 ] || fail "request and reply with good CRCs: $out"
! grep -q "CRC incorrect" <<<"$out" || fail "a damaged frame on the line: $out"
echo "sigrok: ok"
