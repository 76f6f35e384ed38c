# Layers of the host side that the build enforces. Each folder is one
# library; its headers are included by their path from the tree's root
# ("sim/core/sim_board.h", "tools/runner/node.h"), and a library sees only
# its own folder and the folders of the libraries it declares:
#
#   sim/core <- sim/models <- sim/serial, sim/devices <- sim/board <- tools/runner
#                          <- sim/cortex                          <-
#   tools/modbus (the host's Modbus knowledge) <- sim/devices, sim/serial, tools/regmap, tools/ctl, tools/runner
#
# tools/modbus depends on nothing, so that valvenode-ctl, a tool for real
# nodes, takes it without anything of the simulator. It also holds what every
# host tool spells alike, the duration grammar and the ROM code notation: the
# board file's devices read theirs through it, as the runner and ctl do.
#
# Every library gets an include root of its own in the build tree that holds
# a link to its folder and nothing else; the roots of the libraries it
# depends on come with them. An include that goes the wrong way, or to a
# library not declared, names a file that is not on the compiler's path and
# fails the build (the test Layers.* shows it).

# vn_include_root(<target> <folder> [PUBLIC|PRIVATE])
function(vn_include_root target folder)
  set(scope PUBLIC)
  if(ARGC GREATER 2)
    set(scope ${ARGV2})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${VN_ROOT}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
  set_property(GLOBAL APPEND PROPERTY VN_LAYER_ROOTS_${target} ${root})
endfunction()

# The include directories a library of ours sees: its own root and those of
# the libraries it declares, transitively.
function(vn_layer_roots out target)
  get_property(roots GLOBAL PROPERTY VN_LAYER_ROOTS_${target})
  get_property(deps GLOBAL PROPERTY VN_LAYER_DEPS_${target})
  foreach(dep ${deps})
    vn_layer_roots(dep_roots ${dep})
    list(APPEND roots ${dep_roots})
  endforeach()
  list(REMOVE_DUPLICATES roots)
  set(${out} ${roots} PARENT_SCOPE)
endfunction()

# vn_layer(<target> <folder> [DEPS <libraries>...] [SOURCES <extra>...])
# A static library of the folder's sources, warnings as errors.
function(vn_layer target folder)
  cmake_parse_arguments(L "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${VN_ROOT}/${folder}/*.cpp)
  add_library(${target} STATIC ${srcs} ${L_SOURCES})
  vn_include_root(${target} ${folder})
  target_link_libraries(${target} PUBLIC ${L_DEPS})
  target_compile_options(${target} PRIVATE ${VN_HOST_WARNINGS})
  set_property(GLOBAL PROPERTY VN_LAYER_DEPS_${target} ${L_DEPS})
endfunction()

# vn_layer_test(<name> <library> <header> PASS|FAIL): a test that compiles one
# include of `header` with what `library` sees; FAIL: the compiler must not find it.
function(vn_layer_test name library header expect)
  vn_layer_roots(roots ${library})
  set(flags)
  foreach(r ${roots})
    list(APPEND flags -I${r})
  endforeach()
  set(probe ${CMAKE_BINARY_DIR}/layer-probes/${name}.cpp)
  file(WRITE ${probe} "#include \"${header}\"\n")
  add_test(NAME Layers.${name}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only ${flags} ${probe})
  if(expect STREQUAL FAIL)
    string(REPLACE "." "\\." pattern "${header}: No such file or directory")
    set_tests_properties(Layers.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${pattern}")
  endif()
endfunction()

# The chip layer's facts (register blocks, bits, addresses, IRQ numbers) with
# the simulated backend: what the models share with the firmware.
function(vn_chip_facts target)
  set(dirs ${VN_ROOT}/platform/chip/Inc ${VN_CHIP_SIM_BACKEND} ${VN_ROOT}/platform/startup)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${dirs})
  set_property(GLOBAL PROPERTY VN_LAYER_ROOTS_${target} ${dirs})
endfunction()

# The simulated board, layer by layer. `prefix` names the libraries (the
# fuzz build makes its own set with other flags).
function(vn_sim_layers prefix)
  # One library of the host's Modbus knowledge for every set of layers.
  if(NOT TARGET vn_modbus_host)
    vn_layer(vn_modbus_host tools/modbus)
  endif()
  vn_chip_facts(${prefix}_chip)
  vn_layer(${prefix}_core sim/core DEPS ${prefix}_chip nlohmann_json::nlohmann_json Threads::Threads)
  vn_layer(${prefix}_models sim/models DEPS ${prefix}_core)
  vn_layer(${prefix}_devices sim/devices DEPS ${prefix}_models vn_modbus_host tomlplusplus::tomlplusplus)
  vn_layer(${prefix}_serial sim/serial DEPS ${prefix}_models vn_modbus_host)
  vn_layer(${prefix}_board sim/board DEPS ${prefix}_devices ${prefix}_serial)
  # Everything of the board, for tests and tools that take it whole.
  add_library(${prefix} INTERFACE)
  target_link_libraries(${prefix} INTERFACE ${prefix}_board)
endfunction()
