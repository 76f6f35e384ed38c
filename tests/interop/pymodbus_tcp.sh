#!/usr/bin/env bash
# Modbus RTU frames over TCP (--tcp) with pymodbus's RTU framer on a TCP client.
source "$(dirname "$0")/lib.bash"
port=$(free_port)
"${SIM[@]}" --tcp "$port" --until 60s >"$WORK/node.log" 2>&1 &
NODE_PID=$!
node_reaches grep -q "over TCP" "$WORK/node.log"
settle
/usr/bin/python3 - "$port" <<'PY'
import sys
from pymodbus.client import ModbusTcpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), framer=ModbusRtuFramer, timeout=1)
assert c.connect(), "cannot connect"
r = c.write_register(7, 321, slave=3)
assert not r.isError(), r
r = c.read_holding_registers(7, 1, slave=3)
assert not r.isError() and r.registers == [321], r
r = c.read_holding_registers(300, 1, slave=3)
assert r.isError() and r.exception_code == 2, r
c.close()
print("pymodbus over TCP: ok")
PY
