#!/usr/bin/env bash
source "$(dirname "$0")/lib.bash"
start_node
settle
/usr/bin/python3 "$(dirname "$0")/pymodbus_master.py" "$TTY"
