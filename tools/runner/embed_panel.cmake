# Writes the front panel's files (tools/runner/panel/) into a C++ source as
# byte arrays, so that an installed runner serves its page with no source
# tree beside it. Run as a script:
#   cmake -DPANEL_DIR=<dir> -DOUT=<file.cpp> -P embed_panel.cmake
file(GLOB files RELATIVE ${PANEL_DIR} ${PANEL_DIR}/*.html ${PANEL_DIR}/*.js ${PANEL_DIR}/*.css
     ${PANEL_DIR}/*.png ${PANEL_DIR}/*.svg)
list(SORT files)
set(body "// Generated from tools/runner/panel/ by tools/runner/embed_panel.cmake: do not edit.\n")
string(APPEND body "#include \"tools/runner/panel_server.h\"\n\nnamespace vn::runner {\nnamespace {\n")
set(table "")
set(n 0)
foreach(f ${files})
  file(READ ${PANEL_DIR}/${f} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char file${n}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${f}\", file${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "} // namespace\n\nconst PanelFile kPanelFiles[] = {\n${table}    {nullptr, nullptr, 0}};\n")
string(APPEND body "const std::size_t kPanelFileCount = ${n};\n\n} // namespace vn::runner\n")
# Only a changed text is written: the runner is not rebuilt for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${body}")
  file(WRITE ${OUT} "${body}")
endif()
