#!/usr/bin/env bash
# Starts the simulated node for a person (`make run`): real time, a status
# line, USART1 on a pseudo-terminal. The runner prints ready-to-paste lines
# for common Modbus masters, with absolute paths, once the node listens.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/host/valvenode-sim "$@"
