# The register map as data, and the documents generated from it on every build.
add_library(vn_regmap STATIC
  ${VN_ROOT}/tools/regmap/register_map.cpp
  ${VN_ROOT}/tools/regmap/regmap_docs.cpp)
vn_include_root(vn_regmap tools/regmap)
target_compile_options(vn_regmap PRIVATE ${VN_HOST_WARNINGS})
target_link_libraries(vn_regmap PUBLIC vn_modbus_host nlohmann_json::nlohmann_json)

add_executable(valvenode-regmap ${VN_ROOT}/tools/regmap/regmap_gen.cpp)
target_compile_options(valvenode-regmap PRIVATE ${VN_HOST_WARNINGS})
target_link_libraries(valvenode-regmap PRIVATE vn_regmap)

# Rendered into the build tree by every build; a test compares docs/ with it.
set(VN_REGMAP_OUT ${CMAKE_BINARY_DIR}/regmap)
add_custom_command(
  OUTPUT ${VN_REGMAP_OUT}/register-map.md ${VN_REGMAP_OUT}/register-map.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VN_REGMAP_OUT}
  COMMAND valvenode-regmap --out ${VN_REGMAP_OUT}
  DEPENDS valvenode-regmap
  COMMENT "Rendering the register map")
add_custom_target(register-map ALL DEPENDS ${VN_REGMAP_OUT}/register-map.md ${VN_REGMAP_OUT}/register-map.json)

# Rewrites the committed documents: cmake --build --preset host --target register-map-docs
add_custom_target(register-map-docs
  COMMAND valvenode-regmap --out ${VN_ROOT}/docs
  DEPENDS valvenode-regmap
  COMMENT "Writing docs/register-map.md and docs/register-map.json")
