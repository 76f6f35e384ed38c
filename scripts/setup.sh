#!/usr/bin/env bash
# Installs what the project needs from Debian's packages, if it is missing.
#   scripts/setup.sh            everything (build, tests, images, interop peers)
#   scripts/setup.sh run        only what `make run` needs
set -euo pipefail

# `make run` builds the runner and valvenode-ctl (libmodbus-dev) and prints
# lines to paste for mbpoll and pymodbus: each of them is here.
run_pkgs=(g++ cmake ninja-build make pkg-config nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libgtest-dev
          libunicorn-dev libmodbus-dev mbpoll python3 python3-pymodbus python3-serial)
run_pkgs+=(libcpp-httplib-dev libjs-chart.js) # the runner's front panel: its HTTP server, the charts it serves
test_pkgs=(libgmock-dev libbenchmark-dev gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
           libstdc++-arm-none-eabi-newlib python3-serial-asyncio sigrok-cli)
test_pkgs+=(clang libclang-rt-14-dev) # the fuzz preset: clang with libFuzzer and the sanitizers

# valvenode-ctl plot draws with gnuplot; its tests make a PNG.
test_pkgs+=(gnuplot-nox)
# The front panel page's browser test: headless Chromium driven by Selenium; the
# runner serves Chart.js from Debian's package.
test_pkgs+=(chromium chromium-driver python3-selenium libjs-chart.js)
test_pkgs+=(gdb-multiarch) # the debugging session tests (tests/gdb) debug the images through the runner's stub
test_pkgs+=(graphviz) # make diagrams renders docs/diagrams/*.dot to the SVGs the docs show
test_pkgs+=(valgrind) # make bench counts the request handlers' host instructions under callgrind

pkgs=("${run_pkgs[@]}")
if [ "${1:-all}" != run ]; then pkgs+=("${test_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo="sudo"; else
    echo "setup: need root to install: ${missing[*]}" >&2; exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
