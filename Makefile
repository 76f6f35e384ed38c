# The two commands of a fresh machine:
#   make run   installs what is missing, builds the simulator runner and runs
#              the simulated node in real time (Ctrl-C stops it)
#   make test  installs what is missing, builds host, host-asan and both
#              firmware images with their object modules, runs every test
#              and prints where the time went
# `make` alone lists the targets.
JOBS ?= $(shell nproc)
# Four thermometers on the line, so that a person sees temperatures move.
# The front panel on port 8080, or on a free port when 8080 is taken (the
# ready line gives its address).
# The probe is bash's /dev/tcp: make's own shell (dash on Debian) has none.
PANEL_PORT ?= $(shell bash -c '(exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null' && echo 0 || echo 8080)
RUN_ARGS ?= --realtime --status --sensors 4 --state build/host/node-state.json --pty build/host/ttyVN0 --modbus-tcp 1502 \
            --panel $(PANEL_PORT)

.DEFAULT_GOAL := help
.PHONY: help run test setup setup-run host host-asan stm32 images clean bench

help:
	@echo "valvenode: the node's firmware, its simulated board and tools. Targets:"
	@echo "  make run      build the runner and valvenode-ctl and start the node in real time:"
	@echo "                USART1 on build/host/ttyVN0, Modbus TCP on 127.0.0.1:1502, the front panel on"
	@echo "                http://127.0.0.1:8080/ (or a free port: the ready line says; RUN_ARGS to change)"
	@echo "  make test     every build (host, host-asan, both images) and every test"
	@echo "  make host     build the host preset: runners, tools, tests (build/host)"
	@echo "  make host-asan  the same with AddressSanitizer and UBSan (build/host-asan)"
	@echo "  make images   the firmware images and object modules (build/stm32)"
	@echo "  make bench    benchmarks; rewrites docs/performance.md"
	@echo "  make fuzz     the three fuzz targets (request path, ELF loader, board file)"
	@echo "                for FUZZ_SECONDS together (default 300)"
	@echo "  make diagrams render docs/diagrams/*.dot to SVG (Graphviz)"
	@echo "  make soak     the node under line faults for SOAK_SECONDS of simulated time (host-asan);"
	@echo "                FIRMWARE=build/stm32/valvenode.elf soaks that image on the emulated core (host)"
	@echo "  make setup    install the Debian packages the project needs (root or sudo)"
	@echo "  make clean    remove build/"

setup:
	@scripts/setup.sh all

setup-run:
	@scripts/setup.sh run

# BUILD_TARGETS: build only these targets (make test's stages do).
# FRESH_CONFIG: cache settings for a build directory that this very command
# creates; one configured before keeps its own.
BUILD_TARGETS ?=
FRESH_CONFIG ?=
host:
	@cmake --preset host $(if $(wildcard build/host/CMakeCache.txt),,$(FRESH_CONFIG)) >/dev/null
	@cmake --build --preset host -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

host-asan:
	@cmake --preset host-asan >/dev/null
	@cmake --build --preset host-asan -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

stm32 images:
	@cmake --preset stm32 >/dev/null
	@cmake --build --preset stm32 -j $(JOBS)

# Builds what it runs and what the lines it prints use (valvenode-ctl; the
# set-up installs mbpoll and pymodbus).
run: setup-run
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target valvenode-sim valvenode-ctl
	@scripts/run-node.sh $(RUN_ARGS)

# `make test`, stage by stage; scripts/test-stages.sh times each one (wall
# and CPU, build/test-stages.tsv) and closes the run with the table. Every
# test runs once: the board tests on the shipped images (label image) in
# the host build, where the emulated core runs at full speed; all the others
# under the sanitizers (host-asan), which would only watch the emulator and
# the models in the image tests, and the emulated core's own tests run there.
# Each build makes only what its tests run (and, in the host build, every
# other program: runners, tools, benchmarks). A host build directory that
# make test creates (a fresh clone's) carries line tables only, what a
# backtrace needs: full debug information would cost a third of its
# compile time. CTest runs as many tests at
# once as the machine has cores; a test executable still running after
# TEST_TIMEOUT seconds has hung: ten minutes on a machine whose cores are
# free, more in proportion when it is already busy.
TEST_JOBS ?= $(JOBS)
TEST_TIMEOUT ?= $(shell awk -v n=$$(getconf _NPROCESSORS_ONLN) '{ f = $$1 / n; print int(600 * (f > 1 ? f : 1)) }' /proc/loadavg)
STAGE = @scripts/test-stages.sh run
CTEST = ctest --output-on-failure -j $(TEST_JOBS) --timeout $(TEST_TIMEOUT)

test: setup
	@scripts/test-stages.sh start
	$(STAGE) "build stm32" $(MAKE) --no-print-directory stm32
	$(STAGE) "build host" $(MAKE) --no-print-directory host BUILD_TARGETS="tests-image programs" \
		FRESH_CONFIG=-DVN_DEBUG_INFO=lines
	$(STAGE) "build host-asan" $(MAKE) --no-print-directory host-asan BUILD_TARGETS=tests-host
	$(STAGE) "rules" sh -c 'scripts/check_rules_test.py && scripts/check_rules.py'
	$(STAGE) "standalone modules" scripts/check-standalone-modules.sh build/stm32
	$(STAGE) "tests host-asan" $(CTEST) --preset host-asan -LE image
	$(STAGE) "image tests host" $(CTEST) --preset host -L image
	$(STAGE) "interop (host build and both images)" \
		scripts/interop-tests.sh build/host host build/stm32/valvenode.elf build/stm32/valvenode_lite.elf
	$(STAGE) "fuzz (build and 20 s)" scripts/fuzz.sh 20
	@scripts/test-stages.sh report

bench: setup host
	@scripts/bench.sh build/host

clean:
	rm -rf build

# The three fuzz targets (clang, libFuzzer): the slave port's request path,
# the emulated core's ELF loader and the board file's parser. `make test`
# runs them for 20 s together, `make fuzz` for FUZZ_SECONDS.
FUZZ_SECONDS ?= 300
.PHONY: fuzz
fuzz: setup
	@scripts/fuzz.sh $(FUZZ_SECONDS)

# The soak: the node under line faults for SOAK_SECONDS of simulated time in
# the host-asan build (not part of `make test`); its result goes to
# docs/performance.md. FIRMWARE=build/stm32/valvenode.elf soaks that shipped
# image on the emulated core instead, in the host build.
SOAK_SECONDS ?= 3600
FIRMWARE ?=
.PHONY: soak
ifeq ($(FIRMWARE),)
soak: setup host-asan
	@scripts/soak.sh build/host-asan $(SOAK_SECONDS)
else
soak: setup host stm32
	@FIRMWARE=$(FIRMWARE) scripts/soak.sh build/host $(SOAK_SECONDS)
endif

# The pictures of the docs: each docs/diagrams/NAME.dot rendered to NAME.svg,
# both kept in the tree so that the docs show them without Graphviz.
DIAGRAMS := $(patsubst %.dot,%.svg,$(wildcard docs/diagrams/*.dot))
.PHONY: diagrams
diagrams: $(DIAGRAMS)
docs/diagrams/%.svg: docs/diagrams/%.dot
	@command -v dot >/dev/null || { echo "diagrams: Graphviz's dot is missing (make setup installs graphviz)" >&2; exit 1; }
	dot -Tsvg $< -o $@
