# valvenode-ctl: a node's points by name over RTU (serial or TCP) or Modbus TCP.
# It is part of every host build: a missing dependency stops the configure
# step and names the Debian package, rather than leaving the tool out.
find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "valvenode-ctl needs pkg-config to find libmodbus: apt-get install pkg-config")
endif()
pkg_check_modules(VN_CTL_MODBUS QUIET IMPORTED_TARGET libmodbus)
if(NOT VN_CTL_MODBUS_FOUND)
  message(FATAL_ERROR "valvenode-ctl needs libmodbus: apt-get install libmodbus-dev")
endif()
if(NOT TARGET CLI11::CLI11)
  message(FATAL_ERROR "valvenode-ctl needs CLI11: apt-get install libcli11-dev")
endif()
file(GLOB VN_CTL_SOURCES CONFIGURE_DEPENDS ${VN_ROOT}/tools/ctl/*.cpp)
# The host's Modbus knowledge (tools/modbus) and the register map; nothing of the simulator.
add_executable(valvenode-ctl ${VN_CTL_SOURCES})
vn_include_root(valvenode-ctl tools/ctl PRIVATE)
target_compile_options(valvenode-ctl PRIVATE ${VN_HOST_WARNINGS})
target_compile_definitions(valvenode-ctl PRIVATE VN_CTL_VERSION="${VN_RUNNER_VERSION}" VN_CTL_REVISION="${VN_SOURCE_REVISION}")
# plant: the runner's front panel over HTTP (cpp-httplib, found with the runner's panel).
target_link_libraries(valvenode-ctl PRIVATE vn_modbus_host vn_regmap PkgConfig::VN_CTL_MODBUS CLI11::CLI11
                      PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
