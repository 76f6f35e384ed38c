# Runners: one per image, each the firmware of that image on the simulated board.
set(VN_RUNNER_VERSION 0.1.0)
execute_process(COMMAND git -C ${VN_ROOT} describe --always --dirty OUTPUT_VARIABLE VN_SOURCE_REVISION
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
function(vn_runner image fw defs)
  add_library(vn_runner_${image} STATIC
    ${VN_ROOT}/tools/runner/options.cpp
    ${VN_ROOT}/tools/runner/vcd.cpp
    ${VN_ROOT}/tools/runner/files.cpp
    ${VN_ROOT}/tools/runner/firmware_view.cpp
    ${VN_ROOT}/tools/runner/frame_log.cpp
    ${VN_ROOT}/tools/runner/node.cpp
    ${VN_ROOT}/tools/runner/node_io.cpp)
  set_property(SOURCE ${VN_ROOT}/tools/runner/options.cpp TARGET_DIRECTORY vn_runner_${image} APPEND PROPERTY
               COMPILE_DEFINITIONS VN_VERSION="${VN_RUNNER_VERSION}" VN_SOURCE_REVISION="${VN_SOURCE_REVISION}")
  # The firmware goes in as objects, not from an archive: its interrupt
  # handlers must replace the weak defaults of the start-up module.
  target_sources(vn_runner_${image} INTERFACE $<TARGET_OBJECTS:${fw}>)
  vn_include_root(vn_runner_${image} tools/runner)
  target_include_directories(vn_runner_${image} PUBLIC ${VN_ROOT}/platform/startup ${VN_ROOT}/core/STM32_Modbus/Inc)
  target_compile_definitions(vn_runner_${image} PUBLIC ${defs})
  target_compile_options(vn_runner_${image} PRIVATE ${VN_HOST_WARNINGS})
  target_link_libraries(vn_runner_${image} PUBLIC vn_sim vn_cortex vn_regmap nlohmann_json::nlohmann_json)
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
