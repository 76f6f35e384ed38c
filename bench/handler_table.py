#!/usr/bin/env python3
"""The request-handling table of docs/performance.md: per function code, the
USART1 handler's longest run on each shipped image and the host instructions
of one request, before the request path was reworked (bench/handler_before.json)
and now. Prints a Markdown section on stdout.

    bench/handler_table.py BUILD_DIR [IMAGE_DIR]

Needs BUILD_DIR/vn_handler_time and vn_handler_cost, the images in IMAGE_DIR
(build/stm32 by default) and valgrind; a missing piece leaves its columns out
with a note."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build/host"
images_dir = sys.argv[2] if len(sys.argv) > 2 else "build/stm32"
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
before = json.load(open(os.path.join(root, "bench", "handler_before.json")))
images = ("valvenode", "valvenode_lite")
goals = {"FC03x1": 12, "FC03x125": 100, "FC04x125": 100, "FC16x123": 100, "FC01x1000": 80, "FC15x800": 80}
# The figures the rework was measured against: a well-known small Modbus
# stack on the host, per register and per coil.
reference_per_unit = {"FC03x125": "26", "FC04x125": "26", "FC16x123": "26", "FC01x1000": "2.0-2.7",
                      "FC15x800": "2.0-2.7"}

listing = subprocess.run([f"{build}/vn_handler_cost", "--list"], check=True, capture_output=True, text=True).stdout
requests = [(line.split()[0], int(line.split()[1])) for line in listing.splitlines() if line.strip()]

after_us = {img: {} for img in images}
for img in images:
    elf = os.path.join(images_dir, f"{img}.elf")
    if not os.path.exists(elf):
        continue
    for name, _ in requests:
        out = subprocess.run([f"{build}/vn_handler_time", elf, name, "20"], check=True, capture_output=True,
                             text=True).stdout
        after_us[img][name] = json.loads(out)["usart1_longest_us"]

count = 200
after_ir = {}
if shutil.which("valgrind") and shutil.which("callgrind_annotate"):
    with tempfile.TemporaryDirectory() as tmp:
        for name, _ in requests:
            cg = os.path.join(tmp, f"{name}.cg")
            subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                            "--toggle-collect=vn_handler_cost_run", f"--callgrind-out-file={cg}",
                            f"{build}/vn_handler_cost", name, str(count)], check=True, capture_output=True)
            ann = subprocess.run(["callgrind_annotate", cg], check=True, capture_output=True, text=True).stdout
            m = re.search(r"^\s*([\d,]+)\s.*PROGRAM TOTALS", ann, re.M)
            after_ir[name] = int(m.group(1).replace(",", "")) // count


def us(v):
    return f"{v:.1f}" if v is not None else "-"


lines = ["## Request handling per function code\n",
         "The slave's whole handling of one request, from the USART1 interrupt in which its frame ends to the "
         "start of the reply's transmission (decoding, dispatch, the handler on the data image, the reply built "
         "over the request and its CRC). On the images: `build/host/vn_handler_time IMAGE REQUEST 20`, the "
         "longest run of the USART1 handler as the emulated core times it (the timing model of "
         "docs/architecture.md), with no sensor on the line and 20 requests back to back, on the images as the "
         "`stm32` preset builds them (optimised as a whole at link time, docs/architecture.md); `--profile` adds "
         "where the time goes, `--profile-pc` the cycles at each instruction. On the host: `build/host/vn_handler_cost REQUEST 200` under "
         "`valgrind --tool=callgrind`, instructions of one request through `MB_Slave_Parse_Message` and "
         "`MB_Slave_Response`; per unit is per register or per coil moved. *Before* is the tree before the "
         f"request path was reworked ({before['source']}). Goals on the images: FC03x125, FC04x125 and FC16x123 "
         "at most 100 us, FC01x1000 and FC15x800 at most 80 us, FC03x1 at most 12 us. Reference on the host: "
         "a well-known small Modbus stack takes 26 instructions per register and 2.0 to 2.7 per coil.\n",
         "| request | valvenode before (us) | valvenode now (us) | valvenode_lite before (us) | valvenode_lite now (us) "
         "| goal (us) | host instructions before | now | per unit before | per unit now | reference per unit |",
         "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
for name, units in requests:
    b_ir = before["host_instructions_per_request"].get(name)
    a_ir = after_ir.get(name)
    per = lambda ir: f"{ir / units:.1f}" if ir is not None and units > 1 else "-"
    row = [name]
    for img in images:
        row += [us(before["usart1_longest_us"][img].get(name)), us(after_us[img].get(name))]
    row += [str(goals.get(name, "-")), str(b_ir) if b_ir else "-", str(a_ir) if a_ir else "-", per(b_ir), per(a_ir),
            reference_per_unit.get(name, "-")]
    lines.append("| " + " | ".join(row) + " |")
if not after_ir:
    lines.append("\n(valgrind not found: no host instruction counts this run.)")
if not any(after_us.values()):
    lines.append("\n(no images in " + images_dir + ": no handler times this run.)")
print("\n".join(lines) + "\n")
