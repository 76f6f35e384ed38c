// The register map rendered for people (Markdown) and for tools (JSON).
#pragma once

#include <string>

namespace vn::regmap {

std::string render_markdown();
std::string render_json(); // pretty-printed, ends with a newline

} // namespace vn::regmap
