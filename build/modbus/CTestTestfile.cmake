# CMake generated Testfile for 
# Source directory: /work/main
# Build directory: /work/main/build/modbus
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/modbus/vn_hal_tests[1]_include.cmake")
include("/work/main/build/modbus/vn_modbus_tests[1]_include.cmake")
include("/work/main/build/modbus/vn_modbus_lite_tests[1]_include.cmake")
include("/work/main/build/modbus/vn_board_tests[1]_include.cmake")
include("/work/main/build/modbus/vn_board_lite_tests[1]_include.cmake")
include("/work/main/build/modbus/vn_sim_tests[1]_include.cmake")
include("/work/main/build/modbus/vn_cli_tests[1]_include.cmake")
