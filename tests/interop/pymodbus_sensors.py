"""pymodbus (Debian's python3-pymodbus, run with /usr/bin/python3) polling the
simulated node back to back while it reads 30 thermometers: every request is
answered, every temperature and ROM code is right on every poll, every sensor
stays connected (a scratchpad with a bad CRC would mark it lost for a pass),
and the node counts no character overrun and no communication error.

Usage: pymodbus_sensors.py TTY BOARD_FILE POLLS
Writes the board file (30 sensors at distinct constant temperatures) when
POLLS is 0, else polls that many times (two requests a poll: the thirty
temperatures and the connection bits).

Every verdict is taken from what the node answered, never from the wall
clock: the node runs in real time, and a loaded machine gives it fewer
requests per wall second. The waits for the start-up and the first pass end
when the node has done them; the node ends its run by itself (the runner's
--until), so a node that never gets there stops answering and fails the
test."""
import os
import sys
import time

from pymodbus.client import ModbusSerialClient
from pymodbus.diag_message import (ReturnBusCommunicationErrorCountRequest, ReturnBusMessageCountRequest,
                                   ReturnSlaveBusCharacterOverrunCountRequest)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from dallas_crc import crc8  # noqa: E402

COUNT = 30


def rom(i):
    """Family 0x28, serial i + 1 with its bits spread so that codes branch early and late."""
    serial = (i + 1) * 0x0101_0001_0001
    code = [0x28] + [(serial >> (8 * k)) & 0xFF for k in range(6)]
    return bytes(code + [crc8(code)])


def celsius(i):
    return -5.0 + 1.5 * i  # -5.0 .. 38.5, all exact at 9 bits


def board_file(path):
    with open(path, "w") as f:
        for i in range(COUNT):
            r = rom(i)
            name = "%02x-%s" % (r[0], "".join("%02x" % b for b in reversed(r[1:7])))
            f.write('[[sensor]]\nrom = "%s-%02x"\ntemperature = %.1f\n\n' % (name, r[7], celsius(i)))


# A node that does not answer this many requests in a row (a second each)
# has ended its run.
SILENT_LIMIT = 5


def poll(port, polls):
    expected = {rom(i): round(celsius(i) * 10) for i in range(COUNT)}
    client = ModbusSerialClient(port=port, baudrate=115200, timeout=1)
    assert client.connect(), "cannot open " + port
    failures = []

    def until(what, done):
        """Asks again until done(reply) holds; fails when the node stops answering."""
        silent = 0
        while True:
            r = what()
            if r.isError():
                silent += 1
                if silent >= SILENT_LIMIT:
                    return None
            else:
                silent = 0
                if done(r):
                    return r
            time.sleep(0.05)

    # Start-up: search and provisioning of 30 sensors.
    if until(lambda: client.read_input_registers(1200, 1, slave=3), lambda r: r.registers[0] == COUNT) is None:
        print("pymodbus sensors: FAIL, the node stopped answering before it reported %d sensors" % COUNT)
        sys.exit(1)

    r = client.read_input_registers(1000, 4 * COUNT, slave=3)
    assert not r.isError(), r
    rows = [bytes(b for w in r.registers[4 * k:4 * k + 4] for b in (w & 0xFF, w >> 8)) for k in range(COUNT)]
    if sorted(rows) != sorted(expected):
        failures.append("ROM-code registers: %r" % ([x.hex() for x in rows],))
    want = [expected.get(row) for row in rows]

    def signed(registers):
        return [v - 65536 if v >= 32768 else v for v in registers]

    # The first pass publishes the readings one by one.
    if until(lambda: client.read_input_registers(0, COUNT, slave=3), lambda t: signed(t.registers) == want) is None:
        print("pymodbus sensors: FAIL, the node stopped answering before it published all %d readings" % COUNT)
        sys.exit(1)

    requests = answered = 0
    for _ in range(polls):
        if len(failures) >= 10:
            break
        requests += 2
        t = client.read_input_registers(0, COUNT, slave=3)
        if t.isError():
            failures.append("temperatures: %r" % (t,))
            continue
        answered += 1
        got = signed(t.registers)
        if got != want:
            failures.append("temperatures %r, expected %r" % (got, want))
        c = client.read_coils(128, COUNT, slave=3)
        if c.isError():
            failures.append("connection bits: %r" % (c,))
            continue
        answered += 1
        if not all(c.bits[:COUNT]):
            failures.append("a sensor was lost: %r" % (c.bits[:COUNT],))

    overrun = client.execute(ReturnSlaveBusCharacterOverrunCountRequest(unit=3))
    errors = client.execute(ReturnBusCommunicationErrorCountRequest(unit=3))
    messages = client.execute(ReturnBusMessageCountRequest(unit=3))
    client.close()
    if requests != answered:
        failures.append("%d of %d requests answered" % (answered, requests))
    if overrun.isError() or overrun.message[0] != 0:
        failures.append("character overruns: %r" % (getattr(overrun, "message", overrun),))
    if errors.isError() or errors.message[0] != 0:
        failures.append("communication errors: %r" % (getattr(errors, "message", errors),))
    if messages.isError() or messages.message[0] < requests:
        failures.append("bus messages %r for %d requests" % (getattr(messages, "message", messages), requests))
    if failures:
        print("pymodbus sensors: FAIL\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("pymodbus sensors: ok (%d requests back to back, 30 temperatures each poll)" % requests)


if __name__ == "__main__":
    if int(sys.argv[3]) == 0:
        board_file(sys.argv[2])
    else:
        poll(sys.argv[1], int(sys.argv[3]))
