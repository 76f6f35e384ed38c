#!/usr/bin/env bash
# mbpoll -m tcp and valvenode-ctl --tcp through the runner's Modbus TCP
# gateway (--modbus-tcp): writes and reads by unit id 3 and 255, an exception
# from the node, and the gateway's own answer to a unit id that is not the node's.
source "$(dirname "$0")/lib.bash"
port=$(free_port)
"${SIM[@]}" --modbus-tcp "$port" --until 60s >"$WORK/node.log" 2>&1 &
NODE_PID=$!
wait_ready
M=(mbpoll -m tcp -p "$port" -o 1 -1 -0)

out=$("${M[@]}" -a 3 -t 4 -r 100 127.0.0.1 7 8) || fail "write holding registers 100..101 (16): $out"
out=$("${M[@]}" -a 255 -t 4 -r 100 -c 2 127.0.0.1) || fail "read holding registers by unit 255 (03): $out"
expect_contains "$out" "[100]: 	7" "holding register 100"
expect_contains "$out" "[101]: 	8" "holding register 101"
out=$("${M[@]}" -a 3 -t 0 -r 20 127.0.0.1 1) || fail "write single coil (05): $out"
out=$("${M[@]}" -a 3 -t 0 -r 20 -c 1 127.0.0.1) || fail "read coil 20 (01): $out"
expect_contains "$out" "[20]: 	1" "coil 20"

if out=$("${M[@]}" -a 3 -t 4 -r 300 -c 1 127.0.0.1 2>&1); then fail "register 300 should be refused: $out"; fi
expect_contains "$out" "Illegal data address" "the node's exception"
if out=$("${M[@]}" -a 7 -t 4 -r 100 -c 1 127.0.0.1 2>&1); then fail "unit 7 should be refused: $out"; fi
expect_contains "$out" "Target device failed to respond" "the gateway's exception 0x0B"

if [ -x "$BUILD/valvenode-ctl" ]; then
  out=$("$BUILD/valvenode-ctl" --tcp "127.0.0.1:$port" get holding:100 2>&1) || fail "valvenode-ctl --tcp: $out"
  expect_contains "$out" "7" "valvenode-ctl through the gateway"
fi
echo "mbpoll -m tcp: ok"
