#!/usr/bin/env bash
# An independent check of the 1-Wire timing, the firmware's and the device
# models' alike: a run with three thermometers traced to VCD and decoded by
# sigrok's onewire_link and onewire_network decoders. One pass of the main
# loop must read as Skip ROM and Convert T, then per sensor Match ROM with its
# code, Read Scratchpad and nine bytes whose CRC-8 is right; the link decoder
# may flag nothing but the start-up's long low pulses.
source "$(dirname "$0")/lib.bash"
vcd="$WORK/node.vcd"
"${SIM[@]}" --sensors 3 --until 1600ms --vcd "$vcd" --report "$WORK/report.json" >"$WORK/node.log" 2>&1 ||
  fail "node run: $(cat "$WORK/node.log")"
sigrok-cli -I vcd -i "$vcd" -P onewire_link:owr=PA15,onewire_network -A onewire_network,onewire_link=warnings \
  --protocol-decoder-samplenum >"$WORK/decoded.txt" 2>&1 || fail "sigrok-cli: $(cat "$WORK/decoded.txt")"
PYTHONPATH="$(cd "$(dirname "$0")/../support" && pwd)" /usr/bin/python3 - "$WORK/decoded.txt" "$WORK/report.json" <<'PY'
import json, re, sys
from dallas_crc import crc8
lines = open(sys.argv[1]).read().splitlines()
report = json.load(open(sys.argv[2]))
# The decoder prints a code as one 64-bit number, byte 7 (the CRC) first:
# 28-00000a1b2c3d-a6 reads 0xa600000a1b2c3d28.
def sigrok(rom):
    family, serial, crc = rom.split("-")
    return "0x" + crc + serial + family
codes = {sigrok(s["rom"]) for s in report["sensors"]}
events = []
for line in lines:
    m = re.match(r"(\d+)-\d+ (onewire_\w+)-1: (.*)", line)
    if not m:
        sys.exit("sigrok onewire: FAIL, unexpected output: " + line)
    events.append((int(m.group(1)), m.group(2), m.group(3)))

def fail(what):
    print("sigrok onewire: FAIL, " + what)
    sys.exit(1)

first_search = next((at for at, _, text in events if "Search ROM" in text), None)
if first_search is None:
    fail("no Search ROM")
for at, who, text in events:
    if who == "onewire_link" and not (text.startswith("Too long reset pulse") and at < first_search):
        fail("the link decoder flags: %s at sample %d" % (text, at))

net = [text for _, who, text in events if who == "onewire_network"]
starts = [i for i, t in enumerate(net) if "Skip ROM" in t]
if len(starts) < 2:
    fail("fewer than two conversions of all")
# A whole pass: from one Skip ROM to the next.
p = net[starts[0]:starts[1]]
if p[1] != "Data: 0x44":
    fail("Skip ROM is not followed by Convert T: %r" % p[:3])
read = set()
for i, t in enumerate(p):
    if "Match ROM" not in t:
        continue
    rom = p[i + 1].split(": ")[1]
    if p[i + 2] != "Data: 0xbe":
        fail("Match ROM %s without Read Scratchpad: %r" % (rom, p[i + 2]))
    pad = [int(x.split(": ")[1], 16) for x in p[i + 3:i + 12]]
    if len(pad) != 9 or crc8(pad[:8]) != pad[8] or pad[4] != 0x1F:
        fail("scratchpad of %s: %r" % (rom, pad))
    read.add(rom)
if read != codes:
    fail("the pass read %r, the line has %r" % (sorted(read), sorted(codes)))
print("sigrok onewire: ok (%d sensors read in one pass, no slot flagged)" % len(read))
PY
