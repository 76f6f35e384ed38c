# Cross toolchain for the STM32F103 (Cortex-M3, Thumb): Debian's
# gcc-arm-none-eabi with newlib-nano.
#
#   cmake --preset stm32 && cmake --build --preset stm32
#
# Every build type optimises for size (-Os) and carries debug information
# (-g: DWARF in the ELF only, never loaded into the flash, so that a debugger
# on the emulated core shows the structures and the functions put in line);
# the build types differ only in NDEBUG. The two images are in addition optimised as
# a whole at link time (VN_IMAGE_OPTIMISATION in cmake/target.cmake); the
# object modules are not.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(VN_ARM_GCC arm-none-eabi-gcc)
find_program(VN_ARM_GXX arm-none-eabi-g++)
if(NOT VN_ARM_GCC OR NOT VN_ARM_GXX)
  message(FATAL_ERROR "arm-none-eabi-gcc/g++ not found: apt-get install gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib")
endif()
get_filename_component(VN_ARM_BIN ${VN_ARM_GCC} DIRECTORY)

set(CMAKE_C_COMPILER ${VN_ARM_GCC})
set(CMAKE_CXX_COMPILER ${VN_ARM_GXX})
set(CMAKE_ASM_COMPILER ${VN_ARM_GCC})
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy HINTS ${VN_ARM_BIN})
find_program(CMAKE_SIZE arm-none-eabi-size HINTS ${VN_ARM_BIN})
find_program(CMAKE_LINKER arm-none-eabi-ld HINTS ${VN_ARM_BIN})
find_program(CMAKE_AR arm-none-eabi-ar HINTS ${VN_ARM_BIN})
find_program(CMAKE_NM arm-none-eabi-nm HINTS ${VN_ARM_BIN})

# The compiler checks build a static library: a bare-metal program cannot be
# linked without a linker script and start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VN_ARM_ARCH "-mcpu=cortex-m3 -mthumb")
set(VN_ARM_COMMON "${VN_ARM_ARCH} --specs=nano.specs -Os -g -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${VN_ARM_COMMON}")
set(CMAKE_CXX_FLAGS_INIT "${VN_ARM_COMMON} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${VN_ARM_ARCH} -x assembler-with-cpp")
# The compile flags (with nano.specs) are on the link line too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")

# Keep -Os in every build type: the per-type flags only add debug
# information and NDEBUG (the compiler defaults would put -O0/-O2/-O3 last).
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_FLAGS_DEBUG "-g" CACHE STRING "")
  set(CMAKE_${lang}_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "")
  set(CMAKE_${lang}_FLAGS_MINSIZEREL "-DNDEBUG" CACHE STRING "")
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-g -DNDEBUG" CACHE STRING "")
endforeach()

# Programs come from the host, headers and libraries from the toolchain.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
