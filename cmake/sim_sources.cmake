# Sources and include directories of the simulated board (core, chip models,
# serial endpoints, devices, board assembly), for the host and fuzz builds.
set(VN_SIM_DIRS core models serial devices board)
set(VN_SIM_SOURCES)
set(VN_SIM_INCLUDES)
foreach(dir ${VN_SIM_DIRS})
  file(GLOB srcs CONFIGURE_DEPENDS ${VN_ROOT}/sim/${dir}/*.cpp)
  list(APPEND VN_SIM_SOURCES ${srcs})
  list(APPEND VN_SIM_INCLUDES ${VN_ROOT}/sim/${dir})
endforeach()
# The models share the chip layer's register facts (layouts, bits, addresses, IRQ numbers).
list(APPEND VN_SIM_INCLUDES ${VN_ROOT}/platform/chip/Inc ${VN_ROOT}/sim/chip)
# The NVIC names the vector table's entries from its definition.
list(APPEND VN_SIM_INCLUDES ${VN_ROOT}/platform/startup)
