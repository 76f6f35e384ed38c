# A debugging session on the shipped image, as the README shows it and as
# the tests run it (tests/gdb/run_session.sh):
#   gdb-multiarch -batch -ex 'target remote 127.0.0.1:PORT' -x tests/gdb/debug_image.gdb build/stm32/valvenode.elf
# with the runner started as
#   valvenode-sim --firmware build/stm32/valvenode.elf --sensors 3 --pty /tmp/node --log-frames --gdb PORT
# VN_PTY names the runner's pty link, VN_GDB_PORT its stub's port, VN_OUT a scratch directory.
set pagination off
set confirm off

# Stopped before the first instruction: on to main.
break main
continue

# The 1-Wire search: its second pass starts with the first thermometer's ROM code found.
break OneWire_Search
continue
continue
print/x hdallas.onewire->RomByte
print hdallas
delete

# A holding register written by a master over the pty: the watchpoint fires.
watch MB_DATA.HoldRegs.set_Temp[0]
shell ./tests/gdb/gdb_helper.py send $VN_PTY 03 06 00 00 00 fa
continue
delete

# A request arrives while USART1's line is switched off in the NVIC
# (ICER1); each stop on the 1-Wire line's input register looks whether its
# first byte is in (USART1 SR, RXNE). Switched on again (ISER1): the 1-Wire
# bit slot masks interrupts itself, so on to its `cpsie i` (0xb662), one
# step over it, and the next step goes into the handler. Then one pass of the
# main loop lets the line settle.
shell ./tests/gdb/gdb_helper.py send $VN_PTY 03 03 00 00 00 01
set *(unsigned int *) 0xE000E184 = 0x20
rwatch *(unsigned int *) 0x40010808
while ((*(unsigned int *) 0x40013800) & 0x20) == 0
  continue
end
delete
set *(unsigned int *) 0xE000E104 = 0x20
find /1h $pc, +0x200, 0xb662
tbreak *$_
continue
stepi
stepi
info symbol $pc
watch main_loop_passes
continue
delete

# Time stands still while the core is stopped: a request waits on the pty
# for a wall-clock while; after continue it is answered at once in the
# board's time, and the master sees no time-out.
monitor time
shell ./tests/gdb/gdb_helper.py ask $VN_PTY $VN_OUT/answer 03 04 00 00 00 01 &
shell sleep 2
monitor time
watch MB_DIAG.Counters.SlaveMessage
continue
monitor time
delete
watch main_loop_passes
continue
delete
print/d hdallas.onewire->RomCnt

# The master reads a holding register: a read watchpoint fires where the
# firmware reads it for the reply (the core stops after the reading
# instruction, as a DWT comparator stops the chip). Then an access
# watchpoint: the next read fires it, `continue` goes on past that read to
# the end of a pass of the main loop, and the master's next write fires it.
# (The master sends only after a pass: its request must not meet the reply
# still going out on the line.)
rwatch MB_DATA.HoldRegs.set_Temp[0]
shell ./tests/gdb/gdb_helper.py send $VN_PTY 03 03 00 00 00 01
continue
info symbol $pc
delete
watch main_loop_passes
continue
delete
awatch MB_DATA.HoldRegs.set_Temp[0]
shell ./tests/gdb/gdb_helper.py send $VN_PTY 03 03 00 00 00 01
continue
watch main_loop_passes
continue
delete $bpnum
shell ./tests/gdb/gdb_helper.py send $VN_PTY 03 06 00 00 00 fb
continue
delete

# A breakpoint on an instruction inside an IT block (the 1-Wire bit read's
# ITE NE): gdb moves it to the block's IT instruction, where the core stops;
# `stepi` goes through the block one instruction at a time, the one whose
# condition fails too, with the block's IT state in xPSR (interrupts are
# masked there, so no handler comes between). A client that puts a
# breakpoint inside the block itself stops there (the raw client below).
find /1h OneWire_ReadBit, +0x40, 0xbf14
set $it = $_
break *($it + 4)
continue
delete
set $z = ($xpsr >> 30) & 1
printf "IT block: stopped at +%d, IT state %d\n", $pc - $it, ($xpsr >> 10) & 0x3f
stepi
printf "IT block: stopped at +%d, IT state %d\n", $pc - $it, ($xpsr >> 10) & 0x3f
stepi
printf "IT block: stopped at +%d, IT state %d\n", $pc - $it, ($xpsr >> 10) & 0x3f
stepi
printf "IT block: stopped at +%d, IT state %d, bit %d with Z %d\n", $pc - $it, ($xpsr >> 10) & 0x3f, $r4, $z

# The board's reset button: the image starts again and comes to main, its
# globals not yet set up (the holding register written above reads 0 again).
monitor reset
break main
continue
print hdallas.onewire
print MB_DATA.HoldRegs.set_Temp[0]
delete

# A second debugger is refused; then this one lets the core go, and a raw
# client tries what gdb never sends before it ends the run.
shell ./tests/gdb/gdb_helper.py second $VN_GDB_PORT
detach
eval "shell ./tests/gdb/gdb_helper.py raw $VN_GDB_PORT %d", $it + 4
