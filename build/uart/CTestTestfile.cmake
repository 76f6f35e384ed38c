# CMake generated Testfile for 
# Source directory: /work/main
# Build directory: /work/main/build/uart
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/uart/vn_hal_tests[1]_include.cmake")
include("/work/main/build/uart/vn_modbus_tests[1]_include.cmake")
include("/work/main/build/uart/vn_modbus_lite_tests[1]_include.cmake")
include("/work/main/build/uart/vn_board_tests[1]_include.cmake")
include("/work/main/build/uart/vn_board_lite_tests[1]_include.cmake")
include("/work/main/build/uart/vn_sim_tests[1]_include.cmake")
include("/work/main/build/uart/vn_cli_tests[1]_include.cmake")
