# Objects compiled once, taken by several targets: a source that two targets
# share is compiled by one object library, and the other target lists the
# objects it needs out of it instead of compiling the source again.

# vn_objects_of(<var> <object library> <source>...): the objects of those
# sources (absolute paths, or relative to the root) in that object library,
# as a list to give an executable or a command. Every source must be one of
# the library's.
function(vn_objects_of out library)
  get_target_property(compiled ${library} SOURCES)
  set(objs)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${VN_ROOT}/${src})
    endif()
    if(NOT src IN_LIST compiled)
      message(FATAL_ERROR "vn_objects_of: ${library} does not compile ${src}")
    endif()
    # The object lies at CMakeFiles/<library>.dir/<path from the root>.o.
    file(RELATIVE_PATH rel ${VN_ROOT} ${src})
    string(REGEX REPLACE "([.+?*$()|])" "[\\1]" pattern "/${rel}${CMAKE_CXX_OUTPUT_EXTENSION}")
    list(APPEND objs "$<FILTER:$<TARGET_OBJECTS:${library}>,INCLUDE,${pattern}$>")
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()
