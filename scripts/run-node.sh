#!/usr/bin/env bash
# Starts the simulated node for a person: real time, status line, USART1 on a
# pseudo-terminal, and ready-to-paste lines for common Modbus masters.
set -euo pipefail
cd "$(dirname "$0")/.."
link=build/host/ttyVN0
prev=""
for a in "$@"; do
  if [ "$prev" = --pty ]; then link="$a"; fi
  prev="$a"
done
cat <<MSG
valvenode-sim: starting the node (slave address 3, 115200 8N1) on a pseudo-terminal at $link
  read the first temperatures (input registers 0..3, tenths of a degree):
    mbpoll -m rtu -a 3 -b 115200 -P none -t 3 -r 1 -c 4 -1 $link
  from Python (pymodbus):
    /usr/bin/python3 -c "from pymodbus.client import ModbusSerialClient as C; c=C(port='$link', baudrate=115200); c.connect(); print(c.read_input_registers(0, 4, slave=3).registers)"
  Ctrl-C stops the node; its backup domain and flash are kept in build/host/node-state.json.
MSG
exec build/host/valvenode-sim "$@"
