#!/usr/bin/env python3
"""Flash and RAM use of a firmware image against its part.

Reads the sections of an ELF image with `arm-none-eabi-size -A -d` and
prints, for example:

  valvenode.elf (STM32F103C8)
    flash  23456 of 65536 bytes  35.8 %  .isr_vector 236, .text 21000, ...
    RAM     3456 of 20480 bytes  16.9 %  .data 120, .bss 2312, .stack_reserve 1024

Flash is every allocated section placed in flash plus the initial values of
.data; RAM is .data, .bss and the heap/stack reservation. With --output the
report is also written to a file. Exits with 1 when a part is overfull (the
link normally fails first).
"""
import argparse
import os
import subprocess
import sys

FLASH_BASE = 0x08000000
RAM_BASE = 0x20000000
PERIPH_BASE = 0x40000000


def read_sections(size_tool, elf):
    out = subprocess.run([size_tool, "-A", "-d", elf], check=True,
                         capture_output=True, text=True).stdout
    sections = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) != 3 or not fields[0].startswith("."):
            continue
        try:
            sections.append((fields[0], int(fields[1]), int(fields[2])))
        except ValueError:
            continue
    return sections


def summarise(sections):
    flash, ram = [], []
    for name, size, addr in sections:
        if size == 0:
            continue
        if FLASH_BASE <= addr < RAM_BASE:
            flash.append((name, size))
        elif RAM_BASE <= addr < PERIPH_BASE:
            ram.append((name, size))
            if name == ".data":
                # Its initial values are stored in flash.
                flash.append((name, size))
    return flash, ram


def line(label, parts, limit):
    used = sum(size for _, size in parts)
    pct = 100.0 * used / limit if limit else 0.0
    detail = ", ".join(f"{name} {size}" for name, size in parts)
    return used, f"  {label:<5} {used:6d} of {limit:6d} bytes {pct:5.1f} %  {detail}"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("--size-tool", default="arm-none-eabi-size")
    ap.add_argument("--part", default="")
    ap.add_argument("--flash", type=int, required=True, help="flash size in bytes")
    ap.add_argument("--ram", type=int, required=True, help="RAM size in bytes")
    ap.add_argument("--output", help="also write the report to this file")
    args = ap.parse_args(argv)

    flash, ram = summarise(read_sections(args.size_tool, args.elf))
    flash_used, flash_line = line("flash", flash, args.flash)
    ram_used, ram_line = line("RAM", ram, args.ram)
    title = os.path.basename(args.elf) + (f" ({args.part})" if args.part else "")
    report = "\n".join([title, flash_line, ram_line]) + "\n"
    sys.stdout.write(report)
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(report)
    return 1 if flash_used > args.flash or ram_used > args.ram else 0


if __name__ == "__main__":
    sys.exit(main())
