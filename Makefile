# The two commands of a fresh machine:
#   make run   installs what is missing, builds the simulator runner and runs
#              the simulated node in real time (Ctrl-C stops it)
#   make test  installs what is missing, builds host, host-asan and both
#              firmware images with their object modules, runs every test
# `make` alone lists the targets.
JOBS ?= $(shell nproc)
# Four thermometers on the line, so that a person sees temperatures move.
RUN_ARGS ?= --realtime --status --sensors 4 --state build/host/node-state.json --pty build/host/ttyVN0 --modbus-tcp 1502

.DEFAULT_GOAL := help
.PHONY: help run test setup setup-run host host-asan stm32 images clean bench

help:
	@echo "valvenode: the node's firmware, its simulated board and tools. Targets:"
	@echo "  make run      build the runner and valvenode-ctl and start the node in real time:"
	@echo "                USART1 on build/host/ttyVN0, Modbus TCP on 127.0.0.1:1502 (RUN_ARGS to change)"
	@echo "  make test     every build (host, host-asan, both images) and every test"
	@echo "  make host     build the host preset: runners, tools, tests (build/host)"
	@echo "  make host-asan  the same with AddressSanitizer and UBSan (build/host-asan)"
	@echo "  make images   the firmware images and object modules (build/stm32)"
	@echo "  make bench    benchmarks; rewrites docs/performance.md"
	@echo "  make fuzz     the request-path fuzz target for FUZZ_SECONDS (default 300)"
	@echo "  make soak     the node under line faults for SOAK_SECONDS of simulated time (host-asan)"
	@echo "  make setup    install the Debian packages the project needs (root or sudo)"
	@echo "  make clean    remove build/"

setup:
	@scripts/setup.sh all

setup-run:
	@scripts/setup.sh run

host:
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

host-asan:
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j $(JOBS)

stm32 images:
	@cmake --preset stm32 >/dev/null
	@cmake --build --preset stm32 -j $(JOBS)

# Builds what it runs and what the lines it prints use (valvenode-ctl; the
# set-up installs mbpoll and pymodbus).
run: setup-run
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target valvenode-sim valvenode-ctl
	@scripts/run-node.sh $(RUN_ARGS)

test: setup host host-asan stm32
	@scripts/check_rules_test.py && scripts/check_rules.py
	@ctest --preset host
	@ctest --preset host-asan
	@scripts/check-standalone-modules.sh build/stm32
	@scripts/interop-tests.sh build/host
	@scripts/interop-tests.sh build/host build/stm32/valvenode.elf
	@scripts/interop-tests.sh build/host build/stm32/valvenode_lite.elf
	@scripts/fuzz.sh 20

bench: setup host
	@scripts/bench.sh build/host

clean:
	rm -rf build

# The request-path fuzz target (clang, libFuzzer): `make test` runs it for
# 20 s, `make fuzz` for FUZZ_SECONDS.
FUZZ_SECONDS ?= 300
.PHONY: fuzz
fuzz: setup
	@scripts/fuzz.sh $(FUZZ_SECONDS)

# The soak: the node under line faults for SOAK_SECONDS of simulated time in
# the host-asan build (not part of `make test`); its result goes to
# docs/performance.md.
SOAK_SECONDS ?= 3600
.PHONY: soak
soak: setup host-asan
	@scripts/soak.sh build/host-asan $(SOAK_SECONDS)
