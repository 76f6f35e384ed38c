# Host build: the unmodified firmware on the simulated board, the runners,
# tools, tests and benchmarks.
option(VN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# The fuzz preset builds only the fuzz target and what it links.
if(VN_FUZZ)
  include(${VN_ROOT}/tests/fuzz/fuzz.cmake)
  return()
endif()

set(VN_HOST_WARNINGS -Wall -Wextra -Werror)
if(VN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # A sanitizer's report needs file and line only: line tables instead of the
  # full debug information, which costs an eighth of the build.
  add_compile_options(-g1)
  # -O1 rather than the build type's -O2: the instrumented code still runs
  # near -O2's speed (the checks dominate it), and it compiles in three
  # quarters of the time, in half for the tools' big option parsers.
  set(VN_SANITIZE_OPT -O1 CACHE STRING "Optimisation of the sanitized build's libraries and programs")
  add_compile_options(${VN_SANITIZE_OPT})
  # Under the sanitizers' instrumentation GCC 12 finds "maybe uninitialized"
  # reads inside the standard library's own headers (std::regex) that are not
  # there; the warning stays on in the plain host build.
  list(APPEND VN_HOST_WARNINGS -Wno-maybe-uninitialized)
endif()

# Line tables only (-g1) instead of full debug information: what a backtrace
# needs, in two thirds of the compile time. `make test` asks for it when it
# makes the build directory itself (a fresh clone, where nobody debugs);
# a build directory configured before keeps its choice.
set(VN_DEBUG_INFO full CACHE STRING "Debug information of the host build: full (the build type's) or lines")
set_property(CACHE VN_DEBUG_INFO PROPERTY STRINGS full lines)
if(VN_DEBUG_INFO STREQUAL lines)
  add_compile_options(-g1)
elseif(NOT VN_DEBUG_INFO STREQUAL full)
  message(FATAL_ERROR "VN_DEBUG_INFO is '${VN_DEBUG_INFO}': full or lines")
endif()

find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(CLI11 QUIET)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Threads REQUIRED)

# ---- the simulated board: one library per folder (cmake/layers.cmake)
include(${VN_ROOT}/cmake/layers.cmake)
vn_sim_layers(vn_sim)

include(${VN_ROOT}/cmake/objects.cmake)

# ---- the firmware, compiled for the simulated chip once per image: the
# runners link all of it, a unit test only the files it tests, and both take
# the same objects (vn_firmware_objects).
function(vn_host_firmware name)
  # The 1-Wire port's microsecond wait has a host twin that settles its
  # polling in one step (sim/chip/sim_onewire_port.cpp); the firmware's own
  # port is compiled beside it with the wait under another name, for runs
  # with fast-forward off (sim/chip/sim_onewire_port_firmware.cpp).
  set(sources ${VN_FIRMWARE_SOURCES})
  list(REMOVE_ITEM sources ${VN_ROOT}/Core/Src/onewire_port.cpp)
  add_library(${name} OBJECT ${sources} ${VN_ROOT}/sim/chip/sim_startup.cpp
              ${VN_ROOT}/sim/chip/sim_onewire_port.cpp ${VN_ROOT}/sim/chip/sim_onewire_port_firmware.cpp)
  target_include_directories(${name} PUBLIC ${VN_FIRMWARE_INCLUDES})
  target_compile_options(${name} PRIVATE ${VN_HOST_WARNINGS})
  target_compile_definitions(${name} PUBLIC ${ARGN})
  # The firmware's entry point is started by the runner, which owns the host's main.
  set_property(SOURCE ${VN_ROOT}/Core/Src/main.cpp TARGET_DIRECTORY ${name}
               APPEND PROPERTY COMPILE_DEFINITIONS main=vn_firmware_main)
endfunction()
vn_host_firmware(vn_fw_full)
vn_host_firmware(vn_fw_lite VALVENODE_LITE=1)
# The modules delivered as object modules only (in neither image), compiled
# as the full image's sources are, for their unit tests.
add_library(vn_fw_modules OBJECT ${VN_STANDALONE_SOURCES})
target_include_directories(vn_fw_modules PUBLIC ${VN_FIRMWARE_INCLUDES})
target_compile_options(vn_fw_modules PRIVATE ${VN_HOST_WARNINGS})

# vn_firmware_objects(<var> full|lite <source>...): the objects of those
# firmware sources (absolute paths, or relative to the root) as the image's
# build compiled them, to list among an executable's sources.
function(vn_firmware_objects out image)
  set(objs)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${VN_ROOT}/${src})
    endif()
    if(image STREQUAL full AND src IN_LIST VN_STANDALONE_SOURCES)
      vn_objects_of(obj vn_fw_modules ${src})
    else()
      vn_objects_of(obj vn_fw_${image} ${src})
    endif()
    list(APPEND objs ${obj})
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# ---- the shipped image on the simulated board: an emulated Cortex-M3 core
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
vn_layer(vn_cortex sim/cortex DEPS vn_sim_models nlohmann_json::nlohmann_json PkgConfig::UNICORN)

include(${VN_ROOT}/tools/runner/runner.cmake)

# Most of the runner's sources read nothing of the image: compiled with or
# without VALVENODE_LITE they are the same text. The lite runner takes their
# objects from the full one instead of compiling them a second time; the test
# Build.RunnerSourcesSharedByBothImages preprocesses each both ways and fails
# on the first that comes to differ (it then goes off this list).
set(VN_RUNNER_IMAGE_NEUTRAL node.cpp node_io.cpp node_panel.cpp files.cpp vcd.cpp frame_log.cpp firmware_ram.cpp)
list(TRANSFORM VN_RUNNER_IMAGE_NEUTRAL PREPEND ${VN_ROOT}/tools/runner/)
get_target_property(vn_lite_runner_sources vn_runner_valvenode_lite SOURCES)
list(REMOVE_ITEM vn_lite_runner_sources ${VN_RUNNER_IMAGE_NEUTRAL})
vn_objects_of(vn_shared_runner_objects vn_runner_valvenode ${VN_RUNNER_IMAGE_NEUTRAL})
set_property(TARGET vn_runner_valvenode_lite PROPERTY SOURCES ${vn_lite_runner_sources} ${vn_shared_runner_objects})

# Host tools for integrators: the register map as data and valvenode-ctl.
include(${VN_ROOT}/tools/regmap/regmap.cmake)
include(${VN_ROOT}/tools/ctl/ctl.cmake)

enable_testing()
include(GoogleTest)
include(${VN_ROOT}/tests/tests.cmake)
