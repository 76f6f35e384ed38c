#!/usr/bin/env python3
"""Writes the seed corpus of the request-path fuzz target (tests/fuzz/corpus/).

Each seed is a list of chunks in the target's input form: a gap byte (silence
before the chunk, gap * gap * 10 us), a control byte (data length in bits 0-6,
bit 7: one character with a framing error after the data) and the data.
Run it again after changing the seeds; the files are committed."""
import os
import sys


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def rtu(*body):
    c = crc16(body)
    return bytes(body) + bytes([c & 0xFF, c >> 8])


def chunk(data, gap=30, damaged=False):
    assert len(data) < 128
    return bytes([gap, len(data) | (0x80 if damaged else 0)]) + data


def big_chunks(data, gap=30):
    """A frame longer than one chunk: the first part after `gap`, the rest joined to it."""
    out = chunk(data[:127], gap)
    for i in range(127, len(data), 127):
        out += chunk(data[i:i + 127], 0)
    return out


write_regs = rtu(3, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2)
poll = rtu(3, 3, 0, 0, 0, 1)

SEEDS = {
    "read_coils": chunk(rtu(3, 1, 0, 0, 1, 0x90)),
    "read_holding_registers": chunk(rtu(3, 3, 0, 0, 0, 8)),
    "read_input_registers": chunk(rtu(3, 4, 0x03, 0xE8, 0, 4)),
    "write_single_coil": chunk(rtu(3, 5, 0, 20, 0xFF, 0)),
    "write_single_register": chunk(rtu(3, 6, 0, 100, 0, 10)),
    "diagnostics_echo_and_counts": chunk(rtu(3, 8, 0, 0, 0x12, 0x34)) + chunk(rtu(3, 8, 0, 11, 0, 0)),
    "diagnostics_listen_only_then_restart": chunk(rtu(3, 8, 0, 4, 0, 0)) + chunk(poll) + chunk(rtu(3, 8, 0, 1, 0xFF, 0)),
    "write_multiple_coils": chunk(rtu(3, 15, 0, 0, 0, 10, 2, 0xFF, 0x03)),
    "write_multiple_registers": chunk(write_regs),
    "write_125_registers": big_chunks(rtu(3, 16, 0, 0, 0, 125, 250, *([0, 7] * 125))),
    "device_id_basic_and_specific": chunk(rtu(3, 43, 14, 1, 0)) + chunk(rtu(3, 43, 14, 4, 6)),
    "device_id_regular": chunk(rtu(3, 43, 14, 2, 0)),
    "broadcast_write": chunk(rtu(0, 6, 0, 1, 0, 2)),
    "other_slave_then_own": chunk(rtu(5, 3, 0, 0, 0, 1)) + chunk(poll),
    "split_frame": chunk(write_regs[:5]) + chunk(write_regs[5:], gap=20),
    "crc_damaged": chunk(poll[:-1] + bytes([poll[-1] ^ 1])),
    "one_byte_too_many": chunk(poll + b"\x00"),
    "exception_bit_in_request": chunk(rtu(3, 0x83, 0, 0, 0, 1)),
    "unserved_function": chunk(rtu(3, 2, 0, 0, 0, 1)) + chunk(rtu(3, 0x11)),
    "byte_count_251": big_chunks(bytes([3, 16, 0, 0, 0, 125, 251]) + bytes(252)),
    "stale_fragment_then_polls": chunk(bytes([3, 16, 0, 0, 0, 125, 250])) + chunk(poll) + chunk(poll),
    "stalled_frame_outlasts_watchdog": chunk(poll[:3]) + chunk(poll, gap=240),
    "framing_error_mid_frame": chunk(poll[:4], damaged=True) + chunk(poll, gap=40),
    "out_of_range_addresses": chunk(rtu(3, 3, 0, 0xD0, 0, 2)) + chunk(rtu(3, 1, 0x01, 0x8F, 0, 2)),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
