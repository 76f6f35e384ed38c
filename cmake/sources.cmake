# Source lists shared by the chip build and the host build. The firmware
# (application, Modbus stack, register map, peripheral layer) is one set of
# sources; the two images differ only by VALVENODE_LITE.
get_filename_component(VN_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

file(GLOB VN_CORE_SOURCES CONFIGURE_DEPENDS ${VN_ROOT}/Core/Src/*.cpp)
file(GLOB VN_MODBUS_SOURCES CONFIGURE_DEPENDS ${VN_ROOT}/core/STM32_Modbus/Src/*.cpp)
file(GLOB VN_MAP_SOURCES CONFIGURE_DEPENDS ${VN_ROOT}/Modbus/*.cpp)
file(GLOB VN_HAL_SOURCES CONFIGURE_DEPENDS ${VN_ROOT}/platform/hal/Src/*.cpp)

# Modules delivered as object modules only, linked into neither image.
set(VN_STANDALONE_SOURCES
  ${VN_ROOT}/Core/Src/recordlog.cpp
  ${VN_ROOT}/Core/Src/activitylamp.cpp)
list(REMOVE_ITEM VN_CORE_SOURCES ${VN_STANDALONE_SOURCES})

set(VN_FIRMWARE_SOURCES ${VN_CORE_SOURCES} ${VN_MODBUS_SOURCES} ${VN_MAP_SOURCES} ${VN_HAL_SOURCES})

# The chip layer's backend, chosen here and nowhere else: on the chip its
# registers are volatile words; on the host they are proxies into the
# simulated board, which implements them (sim/chip).
set(VN_CHIP_TARGET_BACKEND ${VN_ROOT}/platform/chip/target)
set(VN_CHIP_SIM_BACKEND ${VN_ROOT}/sim/chip)
if(CMAKE_CROSSCOMPILING)
  set(VN_CHIP_BACKEND ${VN_CHIP_TARGET_BACKEND})
else()
  set(VN_CHIP_BACKEND ${VN_CHIP_SIM_BACKEND})
endif()

set(VN_FIRMWARE_HEADERS
  ${VN_ROOT}/Core/Inc
  ${VN_ROOT}/core/STM32_Modbus/Inc
  ${VN_ROOT}/Modbus
  ${VN_ROOT}/platform/hal/Inc
  ${VN_ROOT}/platform/chip/Inc
  ${VN_ROOT}/platform/startup)
# The firmware's include path in this build, and as the chip build has it
# (the board tests lay out the images' structures with the cross compiler).
set(VN_FIRMWARE_INCLUDES ${VN_FIRMWARE_HEADERS} ${VN_CHIP_BACKEND})
set(VN_FIRMWARE_INCLUDES_TARGET ${VN_FIRMWARE_HEADERS} ${VN_CHIP_TARGET_BACKEND})

# Relocatable object modules: name -> sources (paths relative to the root).
set(VN_MODULE_NAMES addressmap measureregs setpointregs bitpoints bushealth identity checksums ticksource)
set(VN_MODULE_addressmap Modbus/modbus_data.cpp)
set(VN_MODULE_measureregs core/STM32_Modbus/Src/modbus_inregs.cpp)
set(VN_MODULE_setpointregs core/STM32_Modbus/Src/modbus_holdregs.cpp)
set(VN_MODULE_bitpoints core/STM32_Modbus/Src/modbus_coils.cpp)
set(VN_MODULE_bushealth core/STM32_Modbus/Src/modbus_diag.cpp)
set(VN_MODULE_identity core/STM32_Modbus/Src/modbus_devid.cpp)
set(VN_MODULE_checksums core/STM32_Modbus/Src/crc_algs.cpp)
set(VN_MODULE_ticksource Core/Src/tick.cpp)

# The 1-Wire pin and microsecond port.
list(APPEND VN_MODULE_NAMES pintiming)
set(VN_MODULE_pintiming Core/Src/onewire_port.cpp)
# The flash record ring and the receive-activity lamp: object modules only.
list(APPEND VN_MODULE_NAMES recordlog activitylamp)
set(VN_MODULE_recordlog Core/Src/recordlog.cpp)
set(VN_MODULE_activitylamp Core/Src/activitylamp.cpp)
