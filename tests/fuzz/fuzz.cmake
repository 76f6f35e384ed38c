# Fuzz build (preset `fuzz`: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), three targets: the slave port's request path
# on a small simulated board, the emulated core's ELF loader and the board
# file. Only these are built here.
set(VN_HOST_WARNINGS -Wall -Wextra -Werror)
set(VN_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# The board models: sanitized, not instrumented for coverage, so that the
# fuzzer steers by the firmware's branches.
find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(Threads REQUIRED)
include(${VN_ROOT}/cmake/layers.cmake)
vn_sim_layers(vn_fuzz_sim)
foreach(layer core models devices serial board)
  target_compile_options(vn_fuzz_sim_${layer} PRIVATE ${VN_FUZZ_SANITIZERS})
endforeach()

# The Modbus stack, the register map and the peripheral layer, as the node runs them.
add_library(vn_fuzz_firmware OBJECT ${VN_MODBUS_SOURCES} ${VN_MAP_SOURCES} ${VN_HAL_SOURCES})
target_include_directories(vn_fuzz_firmware PUBLIC ${VN_FIRMWARE_INCLUDES})
target_compile_options(vn_fuzz_firmware PRIVATE ${VN_HOST_WARNINGS} ${VN_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link)

add_executable(vn_fuzz_requests ${VN_ROOT}/tests/fuzz/fuzz_requests.cpp $<TARGET_OBJECTS:vn_fuzz_firmware>)
target_include_directories(vn_fuzz_requests PRIVATE ${VN_ROOT}/tests/support ${VN_FIRMWARE_INCLUDES})
target_compile_options(vn_fuzz_requests PRIVATE ${VN_HOST_WARNINGS} ${VN_FUZZ_SANITIZERS} -fsanitize=fuzzer)
target_link_options(vn_fuzz_requests PRIVATE ${VN_FUZZ_SANITIZERS} -fsanitize=fuzzer)
target_link_libraries(vn_fuzz_requests PRIVATE vn_fuzz_sim)

# The emulated core's ELF loader, alone: the input is the file.
add_executable(vn_fuzz_elf ${VN_ROOT}/tests/fuzz/fuzz_elf.cpp ${VN_ROOT}/sim/cortex/elf_image.cpp)
vn_include_root(vn_fuzz_elf sim/cortex PRIVATE)
target_include_directories(vn_fuzz_elf PRIVATE ${VN_ROOT}/platform/chip/Inc)
target_compile_options(vn_fuzz_elf PRIVATE ${VN_HOST_WARNINGS} ${VN_FUZZ_SANITIZERS} -fsanitize=fuzzer)
target_link_options(vn_fuzz_elf PRIVATE ${VN_FUZZ_SANITIZERS} -fsanitize=fuzzer)

# The board file: the runner's parser of the board keys and the [[sensor]]
# tables (both instrumented: the DS18B20 set-up's parser is compiled in here,
# ahead of the board library's copy), then the board assembled from what it gave.
find_package(CLI11 QUIET)
add_executable(vn_fuzz_board_file ${VN_ROOT}/tests/fuzz/fuzz_board_file.cpp ${VN_ROOT}/tools/runner/options.cpp
               ${VN_ROOT}/sim/devices/ds18b20_toml.cpp)
vn_include_root(vn_fuzz_board_file tools/runner PRIVATE)
target_compile_options(vn_fuzz_board_file PRIVATE ${VN_HOST_WARNINGS} ${VN_FUZZ_SANITIZERS} -fsanitize=fuzzer)
target_link_options(vn_fuzz_board_file PRIVATE ${VN_FUZZ_SANITIZERS} -fsanitize=fuzzer)
target_link_libraries(vn_fuzz_board_file PRIVATE vn_fuzz_sim)
if(TARGET CLI11::CLI11)
  target_link_libraries(vn_fuzz_board_file PRIVATE CLI11::CLI11)
endif()
