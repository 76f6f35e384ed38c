#!/usr/bin/env bash
# mbpoll (Debian's command-line Modbus master) against the simulated node:
# functions 01, 03, 04, 05, 06, 15, 16 and an exception reply.
source "$(dirname "$0")/lib.bash"
only_for valvenode -- "input register 1235 is holding register 0 in the full image's map only"
start_node
settle
M=(mbpoll -m rtu -a 3 -b 115200 -P none -o 1 -1 -0)

out=$("${M[@]}" -t 4 -r 100 "$TTY" 7 8) || fail "write holding registers 100..101 (16): $out"
out=$("${M[@]}" -t 4 -r 100 -c 2 "$TTY") || fail "read holding registers (03): $out"
expect_contains "$out" "[100]: 	7" "holding register 100"
expect_contains "$out" "[101]: 	8" "holding register 101"

out=$("${M[@]}" -t 4 -r 5 "$TTY" 1234) || fail "write single register (06): $out"
out=$("${M[@]}" -t 4 -r 5 -c 1 "$TTY") || fail "read back register 5: $out"
expect_contains "$out" "[5]: 	1234" "holding register 5"

# Input register 1235 is holding register 0 seen through the flat image.
out=$("${M[@]}" -t 4 -r 0 "$TTY" 42) || fail "write holding 0: $out"
out=$("${M[@]}" -t 3 -r 1235 -c 1 "$TTY") || fail "read input registers (04): $out"
expect_contains "$out" "[1235]: 	42" "input register 1235"
out=$("${M[@]}" -t 3 -r 1200 -c 1 "$TTY") || fail "read num_Tsens: $out"
expect_contains "$out" "[1200]: 	0" "sensor count"

out=$("${M[@]}" -t 0 -r 20 "$TTY" 1) || fail "write single coil (05): $out"
out=$("${M[@]}" -t 0 -r 40 "$TTY" 1 0 1 1) || fail "write multiple coils (15): $out"
out=$("${M[@]}" -t 0 -r 20 -c 1 "$TTY") || fail "read coil 20 (01): $out"
expect_contains "$out" "[20]: 	1" "coil 20"
out=$("${M[@]}" -t 0 -r 40 -c 4 "$TTY") || fail "read coils 40..43: $out"
expect_contains "$out" "[40]: 	1" "coil 40"
expect_contains "$out" "[41]: 	0" "coil 41"
expect_contains "$out" "[43]: 	1" "coil 43"

# A holding register past the image: the node answers with exception 2.
if out=$("${M[@]}" -t 4 -r 300 -c 1 "$TTY" 2>&1); then fail "register 300 should be refused: $out"; fi
expect_contains "$out" "Illegal data address" "exception reply"
echo "mbpoll: ok"
