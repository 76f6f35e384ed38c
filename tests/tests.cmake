# Test executables, one block each. Each directory is one executable; a test
# file joins it by being there.
#
# An executable is one CTest test that runs it whole: its tests pass in any
# order, and on a failure gtest's output names every failed test. One that
# runs long is cut into SHARDS that CTest runs side by side (gtest's own
# sharding: every test runs in exactly one shard). Board tests still boot
# each firmware in a process of its own (the harness forks for every boot).
#
# Which build runs what (`make test`; `ctest --preset host` runs everything
# the host preset built):
#   label image   the board tests on the shipped images (emulated core): in
#                 the host preset only, where the emulator runs at full speed;
#                 the emulated core's own tests run under the sanitizers.
#   label host    every other test: in the host-asan preset (and in host).
# The targets tests-host and tests-image build what each label runs;
# programs builds every other executable (runners, tools, benchmarks).
set(VN_TEST_DIR ${VN_ROOT}/tests)
# Test code is compiled for debugging (-Og) with line tables only (file and
# line in backtraces and sanitizer reports): it runs little itself, and this
# halves its compile time under the sanitizers. The firmware, the simulator
# and the runner under test keep their build type's optimisation.
set(VN_TEST_CODE_FLAGS -Og -g1 CACHE STRING "Optimisation and debug information of the test executables' own sources")
add_custom_target(tests-host)
add_custom_target(tests-image)
add_custom_target(programs)

# vn_add_gtest(<name> SOURCES <file>...
#              [FIRMWARE <firmware source>...] [IMAGE full|lite]   objects of that image's firmware
#              [LIBS <library>...] [DEFS <definition>...] [INCLUDES <dir>...]
#              [LABEL host|image] [SHARDS <n>] [COST <seconds>] [PREFIX <prefix>])
# COST: about how long it runs whole, so that CTest starts the long ones first.
# PREFIX goes before the CTest test's name (`ctest -R Image` picks the board
# tests on the shipped images).
function(vn_add_gtest name)
  cmake_parse_arguments(T "" "IMAGE;LABEL;SHARDS;COST;PREFIX" "SOURCES;FIRMWARE;LIBS;DEFS;INCLUDES" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_IMAGE)
    set(T_IMAGE full)
  endif()
  if(NOT T_LABEL)
    set(T_LABEL host)
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  if(NOT T_COST)
    set(T_COST 1)
  endif()
  set(firmware)
  if(T_FIRMWARE)
    vn_firmware_objects(firmware ${T_IMAGE} ${T_FIRMWARE})
  endif()
  add_executable(${name} ${T_SOURCES} ${firmware})
  target_compile_options(${name} PRIVATE ${VN_HOST_WARNINGS} ${VN_TEST_CODE_FLAGS})
  target_compile_definitions(${name} PRIVATE ${T_DEFS})
  target_include_directories(${name} PRIVATE ${VN_TEST_DIR}/support ${VN_TEST_DIR}/support/image ${T_INCLUDES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  add_dependencies(tests-${T_LABEL} ${name})
  set_property(GLOBAL APPEND PROPERTY VN_TEST_EXECUTABLES ${name})

  if(T_SHARDS EQUAL 1)
    add_test(NAME ${T_PREFIX}${name} COMMAND ${name})
    set_tests_properties(${T_PREFIX}${name} PROPERTIES LABELS ${T_LABEL} COST ${T_COST})
  else()
    math(EXPR last "${T_SHARDS} - 1")
    math(EXPR cost "${T_COST} / ${T_SHARDS}")
    foreach(i RANGE ${last})
      math(EXPR n "${i} + 1")
      set(test ${T_PREFIX}${name}.${n}of${T_SHARDS})
      add_test(NAME ${test} COMMAND ${name})
      set_tests_properties(${test} PROPERTIES LABELS ${T_LABEL} COST ${cost}
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endif()
endfunction()

# ---- the peripheral layer and the firmware's own clock and unused-peripheral
# set-ups, checked against the models.
file(GLOB VN_HAL_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/unit/hal/*.cpp)
vn_add_gtest(vn_hal_tests SOURCES ${VN_HAL_TESTS}
             FIRMWARE ${VN_HAL_SOURCES} Core/Src/clock.cpp Core/Src/unused_periph.cpp
             LIBS vn_sim INCLUDES ${VN_FIRMWARE_INCLUDES})

# ---- the Modbus stack and data objects (with the register map and peripheral layer).
file(GLOB VN_MODBUS_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/unit/modbus/*.cpp)
vn_add_gtest(vn_modbus_tests SOURCES ${VN_MODBUS_TESTS}
             FIRMWARE ${VN_MODBUS_SOURCES} ${VN_MAP_SOURCES} ${VN_HAL_SOURCES}
             LIBS vn_sim INCLUDES ${VN_FIRMWARE_INCLUDES})

file(GLOB VN_MODBUS_LITE_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/unit/modbus_lite/*.cpp)
vn_add_gtest(vn_modbus_lite_tests SOURCES ${VN_MODBUS_LITE_TESTS}
             FIRMWARE ${VN_MODBUS_SOURCES} ${VN_MAP_SOURCES} ${VN_HAL_SOURCES} IMAGE lite
             LIBS vn_sim DEFS VALVENODE_LITE=1 INCLUDES ${VN_FIRMWARE_INCLUDES})

# ---- board tests: the whole firmware booted on the simulated board, one process per boot.
# tests/board runs on the full image; the lite image runs tests/board_lite and
# the files of tests/board named in VN_BOARD_BOTH_IMAGES.
file(GLOB VN_BOARD_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/board/*.cpp)
file(GLOB VN_BOARD_SUPPORT CONFIGURE_DEPENDS ${VN_TEST_DIR}/support/*.cpp)
file(GLOB VN_BOARD_LITE_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/board_lite/*.cpp)
set(VN_BOARD_BOTH_IMAGES test_startup.cpp test_modbus_port.cpp test_sensor_loop.cpp test_onewire_sensors.cpp
    test_stale_piece.cpp test_bus_under_load.cpp test_sensor_count.cpp test_startup_request.cpp
    test_image_fast_forward.cpp)
foreach(file ${VN_BOARD_BOTH_IMAGES})
  if(EXISTS ${VN_TEST_DIR}/board/${file})
    list(APPEND VN_BOARD_LITE_TESTS ${VN_TEST_DIR}/board/${file})
  endif()
endforeach()
if(TARGET vn_runner_full)
  # The harness for the host-built full image, compiled once for the board
  # tests and the emulated core's tests.
  add_library(vn_board_support OBJECT ${VN_BOARD_SUPPORT})
  target_compile_options(vn_board_support PRIVATE ${VN_HOST_WARNINGS} ${VN_TEST_CODE_FLAGS})
  target_include_directories(vn_board_support PRIVATE ${VN_TEST_DIR}/support ${VN_TEST_DIR}/support/image
                             ${VN_FIRMWARE_INCLUDES})
  target_link_libraries(vn_board_support PRIVATE vn_runner_full GTest::gtest)

  vn_add_gtest(vn_board_tests SOURCES ${VN_BOARD_TESTS} $<TARGET_OBJECTS:vn_board_support> SHARDS 2 COST 120
               LIBS vn_runner_full INCLUDES ${VN_FIRMWARE_INCLUDES})
  vn_add_gtest(vn_board_lite_tests SOURCES ${VN_BOARD_LITE_TESTS} ${VN_BOARD_SUPPORT} COST 40 PREFIX "Lite/"
               LIBS vn_runner_lite DEFS VALVENODE_LITE=1 INCLUDES ${VN_FIRMWARE_INCLUDES})
endif()

if(EXISTS ${VN_TEST_DIR}/extra.cmake)
  include(${VN_TEST_DIR}/extra.cmake)
endif()

# The host's Modbus knowledge (tools/modbus) on its own: function table,
# framing, durations, ROM codes.
file(GLOB VN_MODBUS_HOST_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/unit/modbus_host/*.cpp)
vn_add_gtest(vn_modbus_host_tests SOURCES ${VN_MODBUS_HOST_TESTS} LIBS vn_modbus_host)

# ---- the simulated core on its own (time, events, NVIC nesting).
file(GLOB VN_SIM_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/unit/sim/*.cpp)
vn_add_gtest(vn_sim_tests SOURCES ${VN_SIM_TESTS} LIBS vn_sim)

# ---- the runners as a person or a script uses them: options, exit statuses, report, traces.
file(GLOB VN_CLI_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/cli/*.cpp)
if(TARGET valvenode-sim)
  vn_add_gtest(vn_cli_tests SOURCES ${VN_CLI_TESTS} LIBS nlohmann_json::nlohmann_json COST 30
               DEFS VN_SIM_FULL="$<TARGET_FILE:valvenode-sim>" VN_SIM_LITE="$<TARGET_FILE:valvenode_lite-sim>"
                    VN_TEST_TMP="${CMAKE_CURRENT_BINARY_DIR}/test-tmp" VN_CTL="$<TARGET_FILE:valvenode-ctl>")
  add_dependencies(vn_cli_tests valvenode-sim valvenode_lite-sim valvenode-ctl)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-tmp)
endif()

# ---- a real Modbus master on libmodbus for the interop tests.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(LIBMODBUS QUIET IMPORTED_TARGET libmodbus)
endif()
if(LIBMODBUS_FOUND)
  add_executable(vn_libmodbus_client ${VN_TEST_DIR}/interop/libmodbus_client.c)
  target_link_libraries(vn_libmodbus_client PRIVATE PkgConfig::LIBMODBUS)
  target_compile_options(vn_libmodbus_client PRIVATE ${VN_HOST_WARNINGS})
endif()

# vn_add_bench(<name> <bench source> [FIRMWARE <firmware source>...]
#              [LIBS <library>...] [INCLUDES <dir>...])
# A benchmark (not a test): a program of bench/, built with the host's
# warnings, tests/support on its include path, the full image's objects of
# the firmware sources it names.
function(vn_add_bench name source)
  cmake_parse_arguments(B "" "" "FIRMWARE;LIBS;INCLUDES" ${ARGN})
  set(firmware)
  if(B_FIRMWARE)
    vn_firmware_objects(firmware full ${B_FIRMWARE})
  endif()
  add_executable(${name} ${VN_ROOT}/bench/${source} ${firmware})
  target_include_directories(${name} PRIVATE ${VN_TEST_DIR}/support ${B_INCLUDES})
  target_compile_options(${name} PRIVATE ${VN_HOST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
endfunction()

# ---- benchmarks (not tests): request cost on the host, timing on the simulated board.
if(TARGET vn_runner_full)
  vn_add_bench(vn_modbus_timing modbus_timing.cpp LIBS vn_runner_full)
endif()
if(benchmark_FOUND)
  vn_add_bench(vn_bench_board bench_board.cpp LIBS vn_sim benchmark::benchmark INCLUDES ${VN_FIRMWARE_INCLUDES})
endif()
if(benchmark_FOUND AND EXISTS ${VN_ROOT}/bench/bench_requests.cpp)
  vn_add_bench(vn_bench_requests bench_requests.cpp FIRMWARE ${VN_MODBUS_SOURCES} ${VN_MAP_SOURCES} ${VN_HAL_SOURCES}
               LIBS vn_sim benchmark::benchmark INCLUDES ${VN_FIRMWARE_INCLUDES})
endif()

# ---- benchmark (not a test): the slave's request handling per function code,
# host instructions (counted under callgrind) and the USART1 handler's
# longest run on the shipped images (scripts/bench.sh).
vn_add_bench(vn_handler_cost handler_cost.cpp FIRMWARE ${VN_MODBUS_SOURCES} ${VN_MAP_SOURCES} ${VN_HAL_SOURCES}
             LIBS vn_sim INCLUDES ${VN_FIRMWARE_INCLUDES})
if(TARGET vn_runner_full)
  vn_add_bench(vn_handler_time handler_time.cpp LIBS vn_runner_full)
endif()

# ---- the sensor bus and the controller application on the simulated board's
# GPIO and timer models.
set(VN_SENSOR_FW_SOURCES
  sim/chip/sim_onewire_port.cpp sim/chip/sim_onewire_port_firmware.cpp Core/Src/onewire.cpp Core/Src/ds18b20.cpp Core/Src/dallas.cpp Core/Src/app_data.cpp
  Core/Src/sensor_table.cpp Core/Src/image_refresh.cpp Core/Src/relay_control.cpp Modbus/modbus_data.cpp
  Core/Src/rtc.cpp Core/Src/calendar.cpp Core/Src/rtc_modbus.cpp)
file(GLOB VN_SENSOR_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/unit/sensors/*.cpp)
vn_add_gtest(vn_sensor_tests SOURCES ${VN_SENSOR_TESTS} FIRMWARE ${VN_SENSOR_FW_SOURCES} ${VN_HAL_SOURCES}
             LIBS vn_sim INCLUDES ${VN_FIRMWARE_INCLUDES})

# ---- calendar, flash record ring and activity lamp over the clock, memory and
# GPIO models (the ring and the lamp are object modules of their own).
file(GLOB VN_CALENDAR_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/unit/calendar/*.cpp)
vn_add_gtest(vn_calendar_tests SOURCES ${VN_CALENDAR_TESTS}
             FIRMWARE Core/Src/rtc.cpp Core/Src/calendar.cpp Core/Src/rtc_modbus.cpp Core/Src/recordlog.cpp
                      Core/Src/activitylamp.cpp Core/Src/clock.cpp ${VN_HAL_SOURCES}
             LIBS vn_sim INCLUDES ${VN_FIRMWARE_INCLUDES} ${VN_TEST_DIR}/unit/hal)

# ---- the DS18B20 model on a scripted 1-Wire line, and the cost of one edge to 30 of them.
file(GLOB VN_DEVICE_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/unit/sim/devices/*.cpp)
vn_add_gtest(vn_device_tests SOURCES ${VN_DEVICE_TESTS} LIBS vn_sim)
if(benchmark_FOUND)
  vn_add_bench(vn_bench_ds18b20 bench_ds18b20.cpp LIBS vn_sim benchmark::benchmark)
endif()

# ---- the register table against the data image of both builds, and the
# committed register-map documents against a fresh rendering.
set(VN_REGMAP_TEST ${VN_TEST_DIR}/regmap/test_regmap_image.cpp)
vn_add_gtest(vn_regmap_tests SOURCES ${VN_REGMAP_TEST}
             FIRMWARE ${VN_MODBUS_SOURCES} ${VN_MAP_SOURCES} ${VN_HAL_SOURCES}
             LIBS vn_sim vn_regmap INCLUDES ${VN_FIRMWARE_INCLUDES})
vn_add_gtest(vn_regmap_lite_tests SOURCES ${VN_REGMAP_TEST}
             FIRMWARE ${VN_MODBUS_SOURCES} ${VN_MAP_SOURCES} ${VN_HAL_SOURCES} IMAGE lite
             LIBS vn_sim vn_regmap DEFS VALVENODE_LITE=1 INCLUDES ${VN_FIRMWARE_INCLUDES})
add_test(NAME RegisterMapDocs.CommittedFilesAreCurrent COMMAND valvenode-regmap --check ${VN_ROOT}/docs)
set_tests_properties(RegisterMapDocs.CommittedFilesAreCurrent PROPERTIES LABELS host)
add_dependencies(tests-host valvenode-regmap)
# README's layout table names every folder of the tree and none that is gone.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME Docs.ReadmeLayoutNamesEveryFolder COMMAND ${Python3_EXECUTABLE} ${VN_ROOT}/scripts/check_layout.py)
set_tests_properties(Docs.ReadmeLayoutNamesEveryFolder PROPERTIES LABELS host)

# ---- valvenode-ctl against the simulated node over a pseudo-terminal, and its plot.
file(GLOB VN_CTL_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/ctl/*.cpp)
if(VN_CTL_TESTS AND TARGET valvenode-ctl AND TARGET valvenode-sim)
  vn_add_gtest(vn_ctl_tests SOURCES ${VN_CTL_TESTS} LIBS PkgConfig::VN_CTL_MODBUS Threads::Threads COST 10
               DEFS VN_CTL="$<TARGET_FILE:valvenode-ctl>" VN_SIM_FULL="$<TARGET_FILE:valvenode-sim>"
                    VN_SIM_LITE="$<TARGET_FILE:valvenode_lite-sim>" VN_CTL_TMP="${CMAKE_CURRENT_BINARY_DIR}/ctl-tmp")
  add_dependencies(vn_ctl_tests valvenode-ctl valvenode-sim valvenode_lite-sim)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/ctl-tmp)
endif()

# ---- the front panel page (tools/runner/panel) in headless Chromium against the
# runner's --panel, a pymodbus master on the node's pseudo-terminal judging
# what the page did. Labelled image so that `make test` runs it once, in the
# host build (beside the board tests on the shipped images): under the
# sanitizers the browser would only wait longer on the same page.
# PANEL_SCREENSHOT=docs/images/front-panel.png ctest --preset host -R FrontPanel
# rewrites the README's picture.
if(TARGET valvenode-sim)
  add_test(NAME FrontPanel.Browser
           COMMAND /usr/bin/python3 ${VN_TEST_DIR}/panel/test_panel.py --sim $<TARGET_FILE:valvenode-sim>
                   --root ${VN_ROOT} --work ${CMAKE_CURRENT_BINARY_DIR}/panel-tmp)
  set_tests_properties(FrontPanel.Browser PROPERTIES LABELS image COST 30)
  add_dependencies(tests-image valvenode-sim)
endif()

# ---- benchmark (not a test): main-loop pass time and simulator speed with thermometers on the line.
if(TARGET vn_runner_full)
  vn_add_bench(vn_onewire_timing onewire_timing.cpp LIBS vn_runner_full)
endif()

# ---- the emulated core: small Thumb programs assembled at build time, and the
# shipped images from build/stm32 (make test builds them before the tests).
find_program(VN_ARM_GCC arm-none-eabi-gcc)
file(GLOB VN_CORTEX_TESTS CONFIGURE_DEPENDS ${VN_TEST_DIR}/unit/cortex/*.cpp)
if(VN_ARM_GCC AND TARGET vn_runner_full AND VN_CORTEX_TESTS)
  set(VN_CORTEX_PROGRAM_DIR ${VN_TEST_DIR}/unit/cortex/programs)
  set(VN_CORTEX_PROGRAM_OUT ${CMAKE_CURRENT_BINARY_DIR}/cortex-programs)
  # name | source | definition
  set(VN_CORTEX_PROGRAMS
    "nesting|nesting.S|NONE" "primask|primask.S|NONE" "wfi|wfi.S|NONE"
    "timing_ws0|timing.S|WAIT_STATES=0" "timing_ws2|timing.S|WAIT_STATES=2"
    "fault_bus_read|fault.S|FAULT_CASE=1" "fault_undefined|fault.S|FAULT_CASE=2"
    "fault_stack_below_ram|fault.S|FAULT_CASE=3" "fault_lockup|fault.S|FAULT_CASE=4" "bitband|bitband.S|NONE" "flash|flash.S|NONE"
    "arm_state_reset|arm_state.S|ARM_STATE_CASE=1" "arm_state_bx|arm_state.S|ARM_STATE_CASE=2"
    "debug|debug.S|NONE")
  set(VN_CORTEX_PROGRAM_FILES)
  foreach(entry ${VN_CORTEX_PROGRAMS})
    string(REPLACE "|" ";" parts ${entry})
    list(GET parts 0 name)
    list(GET parts 1 src)
    list(GET parts 2 def)
    set(elf ${VN_CORTEX_PROGRAM_OUT}/${name}.elf)
    add_custom_command(OUTPUT ${elf}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VN_CORTEX_PROGRAM_OUT}
      COMMAND ${VN_ARM_GCC} -mcpu=cortex-m3 -mthumb -nostdlib -D${def} -I${VN_CORTEX_PROGRAM_DIR}
              -T ${VN_CORTEX_PROGRAM_DIR}/program.ld ${VN_CORTEX_PROGRAM_DIR}/${src}
              ${VN_CORTEX_PROGRAM_DIR}/vectors.S -o ${elf}
      DEPENDS ${VN_CORTEX_PROGRAM_DIR}/${src} ${VN_CORTEX_PROGRAM_DIR}/vectors.S
              ${VN_CORTEX_PROGRAM_DIR}/program.inc ${VN_CORTEX_PROGRAM_DIR}/program.ld
      COMMENT "Test program ${name}.elf for the emulated core"
      VERBATIM)
    list(APPEND VN_CORTEX_PROGRAM_FILES ${elf})
  endforeach()
  add_custom_target(vn_cortex_programs DEPENDS ${VN_CORTEX_PROGRAM_FILES})
  vn_add_gtest(vn_cortex_tests SOURCES ${VN_CORTEX_TESTS} $<TARGET_OBJECTS:vn_board_support> LIBS vn_runner_full
               SHARDS 2 COST 120
               DEFS VN_CORTEX_PROGRAMS="${VN_CORTEX_PROGRAM_OUT}"
                    VN_SIM_FULL="$<TARGET_FILE:valvenode-sim>" VN_TEST_TMP="${CMAKE_CURRENT_BINARY_DIR}/test-tmp"
                    VN_IMAGE_FULL="${VN_ROOT}/build/stm32/valvenode.elf"
                    VN_IMAGE_LITE="${VN_ROOT}/build/stm32/valvenode_lite.elf"
               INCLUDES ${VN_FIRMWARE_INCLUDES})
  add_dependencies(vn_cortex_tests vn_cortex_programs valvenode-sim)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/test-tmp)
endif()

# ---- a debugger on the shipped images: Debian's gdb-multiarch in batch mode
# through the runner's stub, running the README's session (tests/gdb).
find_program(VN_GDB_MULTIARCH gdb-multiarch)
if(VN_GDB_MULTIARCH AND TARGET valvenode-sim AND NOT VN_SANITIZE)
  foreach(image valvenode valvenode_lite)
    add_test(NAME Image/GdbSession.${image}
             COMMAND ${VN_TEST_DIR}/gdb/run_session.sh $<TARGET_FILE:valvenode-sim> ${VN_ROOT}/build/stm32/${image}.elf)
    set_tests_properties(Image/GdbSession.${image} PROPERTIES LABELS image COST 30 TIMEOUT 300)
  endforeach()
  add_dependencies(tests-image valvenode-sim)
endif()

# ---- benchmark (not a test): the emulated core's speed on the shipped images.
if(TARGET vn_runner_full)
  vn_add_bench(vn_cortex_speed cortex_speed.cpp LIBS vn_runner_full)
endif()

# ---- the board tests once more on the shipped images (build/stm32/*.elf,
# which make test builds before the tests run) on the emulated core: the same
# sources, VN_BOARD_IMAGE naming the image. Structures that hold pointers sit
# differently in the 32-bit image; the cross compiler lays out the entries of
# tests/support/image/image_layout.def for each image, and the tests read
# them through tests/support/firmware_access.h. Not in the sanitized build:
# there the sanitizers would watch only the emulator and the models, which
# the emulated core's own tests (vn_cortex_tests) already run under them.
find_program(VN_ARM_GXX arm-none-eabi-g++)
if(VN_ARM_GXX AND TARGET vn_runner_full AND NOT VN_SANITIZE)
  set(VN_LAYOUT_DIR ${VN_TEST_DIR}/support/image)
  # vn_board_image_tests(<target> <image> <prefix> <runner> <sources> <shards> <cost> [definitions...])
  function(vn_board_image_tests target image prefix runner sources shards cost)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/image-layout/${image})
    set(header ${dir}/image_layout_values.h)
    set(defs)
    foreach(d ${ARGN})
      list(APPEND defs -D${d})
    endforeach()
    set(incs)
    foreach(i ${VN_FIRMWARE_INCLUDES_TARGET} ${VN_LAYOUT_DIR})
      list(APPEND incs -I${i})
    endforeach()
    add_custom_command(OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${VN_ARM_GXX} -mcpu=cortex-m3 -mthumb -Os -fno-exceptions -fno-rtti ${defs} ${incs}
              -MD -MT ${header} -MF ${dir}/probe.d -S ${VN_LAYOUT_DIR}/image_layout_probe.cpp -o ${dir}/probe.s
      COMMAND ${CMAKE_COMMAND} -DIN=${dir}/probe.s -DOUT=${header} -DIMAGE=${image} -P ${VN_LAYOUT_DIR}/extract_layout.cmake
      DEPENDS ${VN_LAYOUT_DIR}/image_layout_probe.cpp ${VN_LAYOUT_DIR}/image_layout.def ${VN_LAYOUT_DIR}/extract_layout.cmake
      DEPFILE ${dir}/probe.d
      COMMENT "Layout of the board tests' structures in ${image}.elf"
      VERBATIM)
    vn_add_gtest(${target} SOURCES ${sources} ${VN_BOARD_SUPPORT} ${header} LIBS ${runner}
                 LABEL image SHARDS ${shards} COST ${cost} PREFIX ${prefix}
                 DEFS VN_BOARD_IMAGE="${VN_ROOT}/build/stm32/${image}.elf" ${ARGN}
                 INCLUDES ${VN_FIRMWARE_INCLUDES} ${dir})
  endfunction()
  vn_board_image_tests(vn_board_image_tests valvenode "Image/" vn_runner_full "${VN_BOARD_TESTS}" 3 300)
  vn_board_image_tests(vn_board_image_lite_tests valvenode_lite "ImageLite/" vn_runner_lite "${VN_BOARD_LITE_TESTS}" 2 250
                       VALVENODE_LITE=1)
endif()

# ---- the soak (`make soak`, not a test): the node under line faults for an hour
# of simulated time, built in the host-asan preset by scripts/soak.sh.
if(TARGET vn_runner_full)
  add_executable(vn_soak ${VN_TEST_DIR}/soak/soak.cpp)
  target_include_directories(vn_soak PRIVATE ${VN_TEST_DIR}/support ${VN_FIRMWARE_INCLUDES})
  target_compile_options(vn_soak PRIVATE ${VN_HOST_WARNINGS})
  target_link_libraries(vn_soak PRIVATE vn_runner_full)
endif()

# ---- the layers hold: a library reaches the headers of the libraries it declares
# and nothing the other way (cmake/layers.cmake).
vn_layer_test(ModelsSeeTheCore vn_sim_models sim/core/sim_board.h PASS)
vn_layer_test(TheCoreDoesNotSeeTheModels vn_sim_core sim/models/sim_usart.h FAIL)
vn_layer_test(TheModelsDoNotSeeTheEndpoints vn_sim_models sim/serial/sim_serial.h FAIL)
vn_layer_test(TheEndpointsDoNotSeeTheBoardAssembly vn_sim_serial sim/board/sim_node_board.h FAIL)
vn_layer_test(TheEmulatedCoreDoesNotSeeTheRunner vn_cortex tools/runner/node.h FAIL)
vn_layer_test(TheBoardAssemblySeesDevicesAndEndpoints vn_sim_board sim/serial/sim_serial.h PASS)
vn_layer_test(TheModbusLibrarySeesNothingOfTheSimulator vn_modbus_host sim/core/sim_time.h FAIL)
vn_layer_test(TheEndpointsSeeTheModbusLibrary vn_sim_serial tools/modbus/functions.h PASS)
vn_layer_test(TheDevicesSeeTheDurationGrammar vn_sim_devices tools/modbus/duration.h PASS)
vn_layer_test(TheCoreDoesNotSeeTheModbusLibrary vn_sim_core tools/modbus/duration.h FAIL)

# Every other executable of the build: runners, tools, benchmarks.
get_property(VN_ALL_TARGETS DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
get_property(VN_TEST_EXECUTABLES GLOBAL PROPERTY VN_TEST_EXECUTABLES)
foreach(target ${VN_ALL_TARGETS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL EXECUTABLE AND NOT target IN_LIST VN_TEST_EXECUTABLES)
    add_dependencies(programs ${target})
  endif()
endforeach()

# Tests registered without a label (the layer probes, blocks added elsewhere)
# run with the host ones.
get_property(VN_ALL_TESTS DIRECTORY PROPERTY TESTS)
foreach(test ${VN_ALL_TESTS})
  get_test_property(${test} LABELS labels)
  if(NOT labels)
    set_tests_properties(${test} PROPERTIES LABELS host)
  endif()
endforeach()
