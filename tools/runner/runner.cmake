# Runners: one per image, each the firmware of that image on the simulated board.
set(VN_RUNNER_VERSION 0.1.0)
execute_process(COMMAND git -C ${VN_ROOT} describe --always --dirty OUTPUT_VARIABLE VN_SOURCE_REVISION
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# The front panel's page, built into the runner (tools/runner/embed_panel.cmake).
file(GLOB VN_PANEL_FILES CONFIGURE_DEPENDS ${VN_ROOT}/tools/runner/panel/*.html ${VN_ROOT}/tools/runner/panel/*.js
     ${VN_ROOT}/tools/runner/panel/*.css ${VN_ROOT}/tools/runner/panel/*.png ${VN_ROOT}/tools/runner/panel/*.svg)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/panel_files.cpp
  COMMAND ${CMAKE_COMMAND} -DPANEL_DIR=${VN_ROOT}/tools/runner/panel -DOUT=${CMAKE_BINARY_DIR}/generated/panel_files.cpp
          -P ${VN_ROOT}/tools/runner/embed_panel.cmake
  DEPENDS ${VN_PANEL_FILES} ${VN_ROOT}/tools/runner/embed_panel.cmake
  COMMENT "Building the front panel's files into the runner")
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
if(NOT HTTPLIB_FOUND)
  message(FATAL_ERROR "the runner's front panel needs cpp-httplib: install the Debian package libcpp-httplib-dev "
                      "(scripts/setup.sh does)")
endif()
add_library(vn_panel STATIC ${VN_ROOT}/tools/runner/plant.cpp ${VN_ROOT}/tools/runner/panel_server.cpp
            ${CMAKE_BINARY_DIR}/generated/panel_files.cpp)
vn_include_root(vn_panel tools/runner)
target_compile_options(vn_panel PRIVATE ${VN_HOST_WARNINGS})
target_link_libraries(vn_panel PUBLIC nlohmann_json::nlohmann_json PkgConfig::HTTPLIB Threads::Threads)

function(vn_runner image fw defs)
  add_library(vn_runner_${image} STATIC
    ${VN_ROOT}/tools/runner/options.cpp
    ${VN_ROOT}/tools/runner/vcd.cpp
    ${VN_ROOT}/tools/runner/files.cpp
    ${VN_ROOT}/tools/runner/firmware_view.cpp
    ${VN_ROOT}/tools/runner/frame_log.cpp
    ${VN_ROOT}/tools/runner/node.cpp
    ${VN_ROOT}/tools/runner/node_io.cpp
    ${VN_ROOT}/tools/runner/node_panel.cpp
    ${VN_ROOT}/tools/runner/firmware_ram.cpp)
  set_property(SOURCE ${VN_ROOT}/tools/runner/options.cpp TARGET_DIRECTORY vn_runner_${image} APPEND PROPERTY
               COMPILE_DEFINITIONS VN_VERSION="${VN_RUNNER_VERSION}" VN_SOURCE_REVISION="${VN_SOURCE_REVISION}")
  # The firmware goes in as objects, not from an archive: its interrupt
  # handlers must replace the weak defaults of the start-up module.
  target_sources(vn_runner_${image} INTERFACE $<TARGET_OBJECTS:${fw}>)
  # Its variables in one section, put back on a reset (firmware_ram.h).
  target_link_options(vn_runner_${image} INTERFACE -Wl,-T,${VN_ROOT}/sim/chip/host_firmware_ram.ld)
  vn_include_root(vn_runner_${image} tools/runner)
  target_include_directories(vn_runner_${image} PUBLIC ${VN_ROOT}/platform/startup ${VN_ROOT}/core/STM32_Modbus/Inc)
  target_compile_definitions(vn_runner_${image} PUBLIC ${defs})
  target_compile_options(vn_runner_${image} PRIVATE ${VN_HOST_WARNINGS})
  target_link_libraries(vn_runner_${image} PUBLIC vn_sim vn_cortex vn_regmap vn_panel nlohmann_json::nlohmann_json)
  if(TARGET tomlplusplus::tomlplusplus)
    target_link_libraries(vn_runner_${image} PUBLIC tomlplusplus::tomlplusplus)
  endif()
  if(TARGET CLI11::CLI11)
    target_link_libraries(vn_runner_${image} PUBLIC CLI11::CLI11)
  endif()

  set(exe ${image}-sim)
  add_executable(${exe} ${VN_ROOT}/tools/runner/main.cpp)
  target_compile_definitions(${exe} PRIVATE VN_RUNNER_NAME="${exe}")
  target_compile_options(${exe} PRIVATE ${VN_HOST_WARNINGS})
  target_link_libraries(${exe} PRIVATE vn_runner_${image})
endfunction()

vn_runner(valvenode vn_fw_full "")
vn_runner(valvenode_lite vn_fw_lite "VALVENODE_LITE=1")
add_library(vn_runner_full ALIAS vn_runner_valvenode)
add_library(vn_runner_lite ALIAS vn_runner_valvenode_lite)
