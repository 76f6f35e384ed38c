# The two commands of a fresh machine:
#   make run   installs what is missing, builds the host preset and runs the
#              simulated node in real time (Ctrl-C stops it)
#   make test  installs what is missing, builds host, host-asan and both
#              firmware images with their object modules, runs every test
JOBS ?= $(shell nproc)
RUN_ARGS ?= --realtime --status --state build/host/node-state.json --pty build/host/ttyVN0

.PHONY: run test setup setup-run host host-asan stm32 images clean bench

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

run: setup-run host
	@scripts/run-node.sh $(RUN_ARGS)

test: setup host host-asan stm32
	@scripts/check_rules_test.py && scripts/check_rules.py
	@ctest --preset host
	@ctest --preset host-asan
	@scripts/check-standalone-modules.sh build/stm32
	@scripts/interop-tests.sh build/host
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
