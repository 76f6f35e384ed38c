"""pymodbus (Debian's python3-pymodbus, run with /usr/bin/python3) against the
simulated node: diagnostics (08), device identification (43/14), registers,
coils and exception replies."""
import sys

from pymodbus.client import ModbusSerialClient
from pymodbus.diag_message import ReturnQueryDataRequest, ReturnBusMessageCountRequest
from pymodbus.mei_message import ReadDeviceInformationRequest

port = sys.argv[1]
client = ModbusSerialClient(port=port, baudrate=115200, timeout=1)
assert client.connect(), "cannot open " + port
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


r = client.execute(ReturnQueryDataRequest(message=0x1234, unit=3))
check(not r.isError() and tuple(r.message) == (0x1234,), "diagnostics 00 echo: %r" % (getattr(r, "message", r),))

r = client.execute(ReturnBusMessageCountRequest(unit=3))
check(not r.isError() and r.message and r.message[0] >= 1, "diagnostics 11 bus message count: %r" % (getattr(r, "message", r),))

r = client.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=3))
check(not r.isError(), "device identification: %r" % (r,))
if not r.isError():
    check(r.information.get(0) == b"VLT-30\x00", "vendor name: %r" % (r.information,))
    check(r.conformity == 0x82, "conformity: %r" % (r.conformity,))

r = client.execute(ReadDeviceInformationRequest(read_code=3, object_id=0, unit=3))
check(r.isError() and getattr(r, "exception_code", None) == 3, "extended identification refused with 3: %r" % (r,))

r = client.write_registers(110, [11, 12, 13], slave=3)
check(not r.isError(), "write registers: %r" % (r,))
r = client.read_holding_registers(110, 3, slave=3)
check(not r.isError() and r.registers == [11, 12, 13], "read back registers: %r" % (r,))

r = client.write_coils(50, [True, False, True], slave=3)
check(not r.isError(), "write coils: %r" % (r,))
r = client.read_coils(50, 3, slave=3)
check(not r.isError() and r.bits[:3] == [True, False, True], "read coils: %r" % (r,))

r = client.read_discrete_inputs(0, 1, slave=3)
check(r.isError() and getattr(r, "exception_code", None) == 1, "function 02 refused with 1: %r" % (r,))

r = client.read_input_registers(1443, 2, slave=3)
check(r.isError() and getattr(r, "exception_code", None) == 2, "input past the image refused with 2: %r" % (r,))

client.close()
if failures:
    print("pymodbus: FAIL\n  " + "\n  ".join(failures))
    sys.exit(1)
print("pymodbus: ok")
