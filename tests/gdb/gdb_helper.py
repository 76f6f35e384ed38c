#!/usr/bin/env python3
"""What the debugging session needs beside gdb: a Modbus master on the pty
that queues a request (and may wait for the reply), and raw clients of the
stub for what gdb itself never sends (a second debugger, bad packets).

  gdb_helper.py send PTY HEX...          queue one request (CRC added), exit at once
  gdb_helper.py ask PTY OUT HEX...       send one request, write the reply (or "timeout") to OUT
  gdb_helper.py second PORT              a second debugger: print what the stub says
  gdb_helper.py raw PORT [ADDR]          bad packets on the one connection (and a breakpoint at
                                         ADDR, inside an IT block), then kill
"""
import os
import select
import socket
import sys
import termios
import tty


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def open_pty(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def request(words):
    body = bytes(int(w, 16) for w in words)
    return body + crc16(body)


def ask(path, out, words):
    fd = open_pty(path)
    os.write(fd, request(words))
    reply = b""
    # The reply's length: address, function, byte count and data, CRC (or an exception: 5 bytes).
    while True:
        ready, _, _ = select.select([fd], [], [], 30.0)
        if not ready:
            break
        reply += os.read(fd, 256)
        if len(reply) >= 5 and (reply[1] & 0x80 or (reply[1] in (3, 4) and len(reply) >= 5 + reply[2])
                                or (reply[1] == 6 and len(reply) >= 8)):
            break
    with open(out, "w") as f:
        f.write((reply.hex(" ") if reply else "timeout") + "\n")


def frame(payload):
    return b"$" + payload + b"#" + b"%02x" % (sum(payload) & 0xFF)


def exchange(sock, payload):
    sock.sendall(frame(payload))
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
        start = data.find(b"$")
        end = data.find(b"#", start + 1)
        if start >= 0 and end >= 0 and len(data) >= end + 3:
            return data[start + 1:end].decode()


def register(sock, n):
    return int.from_bytes(bytes.fromhex(exchange(sock, b"p%x" % n)), "little")


def raw(port, it_inside=None):
    s = socket.create_connection(("127.0.0.1", port))
    stop = exchange(s, b"?")
    print("raw: stop reply", stop)
    before = exchange(s, b"g")
    print("raw: malformed read", exchange(s, b"mzz,4"))
    print("raw: unknown register", exchange(s, b"p99"))
    print("raw: oversize", exchange(s, b"M20000000,1000:" + b"00" * 4096))
    flash_before = exchange(s, b"m8000000,4")
    print("raw: flash write", exchange(s, b"M8000000,4:00000000"))
    print("raw: flash", "unchanged" if exchange(s, b"m8000000,4") == flash_before else "CHANGED")
    s.sendall(b"$g#00")  # a bad checksum: refused with '-', nothing else
    nak = s.recv(1)
    print("raw: bad checksum answered", nak.decode())
    after = exchange(s, b"g")
    print("raw: registers", "unchanged" if before == after else "CHANGED")
    if it_inside is not None:
        # What gdb never sends for Thumb code: a breakpoint on an instruction inside an IT block.
        print("raw: breakpoint inside an IT block", exchange(s, b"Z0,%x,2" % it_inside))
        print("raw: stop reply", exchange(s, b"c"))
        pc, xpsr = register(s, 15), register(s, 16)
        where = "the breakpoint inside the IT block" if pc == it_inside else "0x%x, not 0x%x" % (pc, it_inside)
        print("raw: stopped at %s, IT state %d" % (where, (xpsr >> 10) & 0x3F))
    s.sendall(frame(b"k"))
    s.close()


def second(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    data = b""
    while True:
        chunk = s.recv(256)
        if not chunk:
            break
        data += chunk
    print("second debugger:", data.decode().strip())


def main():
    cmd = sys.argv[1]
    if cmd == "send":
        fd = open_pty(sys.argv[2])
        os.write(fd, request(sys.argv[3:]))
        termios.tcdrain(fd)
        os.close(fd)
    elif cmd == "ask":
        ask(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif cmd == "second":
        second(int(sys.argv[2]))
    elif cmd == "raw":
        raw(int(sys.argv[2]), int(sys.argv[3], 0) if len(sys.argv) > 3 else None)
    else:
        sys.exit("gdb_helper.py: unknown command " + cmd)


if __name__ == "__main__":
    main()
