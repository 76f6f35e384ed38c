# Chip build: the two firmware images and the relocatable object modules, in
# the top of the binary directory (build/stm32 for the stm32 preset).
#
#   valvenode.elf/.hex/.bin/.map       STM32F103C8, 64 KB flash, 20 KB RAM
#   valvenode_lite.elf/.hex/.bin/.map  STM32F103C6, 32 KB flash, 10 KB RAM
#   <module>.o                         one per name in VN_MODULE_NAMES
#
# The firmware's objects are linked directly (object libraries), never from
# an archive: the start-up module's weak handlers must give way to the
# firmware's strong ones, and an archive member is only pulled in for a
# symbol that is still undefined.

# The size report runs on the system's Python 3 when there is one.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

get_filename_component(VN_TARGET_DIR ${VN_ROOT}/platform/target ABSOLUTE)
set(VN_TARGET_STARTUP
  ${VN_TARGET_DIR}/startup_stm32f103.cpp
  ${VN_TARGET_DIR}/syscalls.cpp)
# The reset handler's copy and fill loops stay loops: turned into memcpy and
# memset calls they would pull both into an image that needs neither.
set_source_files_properties(${VN_TARGET_DIR}/startup_stm32f103.cpp PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
set(VN_TARGET_INCLUDES ${VN_FIRMWARE_INCLUDES})
set(VN_TARGET_WARNINGS -Wall -Wextra)
set(VN_OUT ${CMAKE_CURRENT_BINARY_DIR})
get_filename_component(VN_SIZE_REPORT ${VN_ROOT}/scripts/size_report.py ABSOLUTE)

add_custom_target(firmware)

# The images are optimised as a whole at link time, still for size (the -Os
# of the toolchain file is on the link line): a request passes through some
# twenty small functions in a dozen files (transport, hooks, framing,
# dispatch, handler, address map, counters, peripheral layer), and across
# files only the link can put them in line. On the chip every call and
# return refills the pipeline (72 MHz, two flash wait states).
# -fno-ipa-reference-addressable keeps every global the firmware defines a
# variable of its own, in RAM and under its name, as in a build file by
# file: without it the optimiser drops variables that are only written
# (uchCRCHi, ralay_5v_on_var), folds those that are only read into
# constants and moves the CRC tables into flash. The object modules are
# not part of this: each stays a plain build of its own sources.
set(VN_IMAGE_OPTIMISATION -flto -fno-ipa-reference-addressable)

# vn_target_image(<name> <part> <linker script> <flash bytes> <ram bytes> [definitions...])
function(vn_target_image name part script flash ram)
  add_library(${name}_objs OBJECT ${VN_FIRMWARE_SOURCES} ${VN_TARGET_STARTUP})
  target_include_directories(${name}_objs PRIVATE ${VN_TARGET_INCLUDES})
  target_compile_options(${name}_objs PRIVATE ${VN_TARGET_WARNINGS} ${VN_IMAGE_OPTIMISATION})
  target_compile_definitions(${name}_objs PRIVATE ${ARGN})

  add_executable(${name} $<TARGET_OBJECTS:${name}_objs>)
  set_target_properties(${name} PROPERTIES
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${VN_OUT}
    LINK_DEPENDS "${VN_TARGET_DIR}/${script};${VN_TARGET_DIR}/stm32f103_sections.ld")
  target_link_options(${name} PRIVATE
    -L${VN_TARGET_DIR}
    -T${VN_TARGET_DIR}/${script}
    -Wl,-Map=${VN_OUT}/${name}.map
    ${VN_IMAGE_OPTIMISATION})

  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${VN_OUT}/${name}.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${VN_OUT}/${name}.bin
    COMMAND ${Python3_EXECUTABLE} ${VN_SIZE_REPORT} $<TARGET_FILE:${name}>
            --size-tool ${CMAKE_SIZE} --part ${part} --flash ${flash} --ram ${ram}
            --output ${VN_OUT}/${name}.size.txt
    BYPRODUCTS ${VN_OUT}/${name}.hex ${VN_OUT}/${name}.bin ${VN_OUT}/${name}.map ${VN_OUT}/${name}.size.txt
    VERBATIM)
  add_dependencies(firmware ${name})
endfunction()

# valvenode: 62 KB of the 64 KB flash, the last 2 KB being the record ring.
vn_target_image(valvenode STM32F103C8 stm32f103c8.ld 63488 20480)
vn_target_image(valvenode_lite STM32F103C6 stm32f103c6.ld 32768 10240 VALVENODE_LITE=1)

# Relocatable object modules: VN_MODULE_<name> lists the module's sources
# relative to the root; VN_MODULE_<name>_DEFS, if set, adds definitions.
# A module whose sources are not all there yet is left out. A module made of
# sources of the valvenode image, compiled as the image compiles them, takes
# the image's objects; the others are compiled for the module.
include(${VN_ROOT}/cmake/objects.cmake)
foreach(module ${VN_MODULE_NAMES})
  set(srcs)
  set(missing)
  foreach(rel ${VN_MODULE_${module}})
    if(EXISTS ${VN_ROOT}/${rel})
      list(APPEND srcs ${VN_ROOT}/${rel})
    else()
      list(APPEND missing ${rel})
    endif()
  endforeach()
  if(missing OR NOT srcs)
    list(JOIN missing ", " missing)
    message(STATUS "object module ${module}: skipped, not there yet: ${missing}")
    continue()
  endif()

  set(in_image ON)
  foreach(src ${srcs})
    if(NOT src IN_LIST VN_FIRMWARE_SOURCES)
      set(in_image OFF)
    endif()
  endforeach()
  if(in_image AND NOT DEFINED VN_MODULE_${module}_DEFS)
    vn_objects_of(objs valvenode_objs ${srcs})
  else()
    add_library(vn_module_${module} OBJECT ${srcs})
    target_include_directories(vn_module_${module} PRIVATE ${VN_TARGET_INCLUDES})
    target_compile_options(vn_module_${module} PRIVATE ${VN_TARGET_WARNINGS})
    if(DEFINED VN_MODULE_${module}_DEFS)
      target_compile_definitions(vn_module_${module} PRIVATE ${VN_MODULE_${module}_DEFS})
    endif()
    set(objs $<TARGET_OBJECTS:vn_module_${module}>)
  endif()

  add_custom_command(OUTPUT ${VN_OUT}/${module}.o
    COMMAND ${CMAKE_LINKER} -r -o ${VN_OUT}/${module}.o ${objs}
    DEPENDS ${objs}
    COMMENT "Relocatable object module ${module}.o"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(module_${module} ALL DEPENDS ${VN_OUT}/${module}.o)
  add_dependencies(firmware module_${module})
endforeach()

# The public headers compile as C (the object modules serve C applications too).
add_library(vn_c_header_check OBJECT ${VN_ROOT}/tests/target/c_headers.c)
target_include_directories(vn_c_header_check PRIVATE ${VN_FIRMWARE_INCLUDES})
target_compile_options(vn_c_header_check PRIVATE -Wall -Wextra -Werror -std=c11)
