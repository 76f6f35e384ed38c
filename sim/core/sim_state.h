// Reading the state document (what survives a power-off) strictly: a value
// of the wrong type or range is refused with a one-line message that names
// its key, so a damaged or foreign file never turns into a silently
// different board. Host only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace vn::sim::state {

[[noreturn]] inline void fail(const std::string &key, const std::string &what)
{
    throw std::runtime_error(key + ": " + what);
}

// The object at `key` of `parent` ("where" names the parent for messages).
inline const nlohmann::json &object(const nlohmann::json &parent, const std::string &key, const std::string &where)
{
    const std::string name = where.empty() ? key : where + "." + key;
    if (!parent.contains(key)) fail(name, "missing");
    const auto &v = parent.at(key);
    if (!v.is_object()) fail(name, "expected an object");
    return v;
}

inline std::uint64_t whole(const nlohmann::json &parent, const std::string &key, const std::string &where,
                           std::uint64_t max)
{
    const std::string name = where.empty() ? key : where + "." + key;
    if (!parent.contains(key)) fail(name, "missing");
    const auto &v = parent.at(key);
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        fail(name, "expected a whole number from 0 to " + std::to_string(max));
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) fail(name, "expected a whole number from 0 to " + std::to_string(max));
    return n;
}

inline std::uint32_t u32(const nlohmann::json &parent, const std::string &key, const std::string &where,
                         std::uint32_t max = 0xFFFFFFFFu)
{
    return static_cast<std::uint32_t>(whole(parent, key, where, max));
}

// Element `index` of an array.
inline std::uint32_t u32(const nlohmann::json &array, std::size_t index, const std::string &where,
                         std::uint32_t max = 0xFFFFFFFFu)
{
    const auto &v = array.at(index);
    const std::string name = where + "[" + std::to_string(index) + "]";
    if ((!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) ||
        v.get<std::uint64_t>() > max)
        fail(name, "expected a whole number from 0 to " + std::to_string(max));
    return v.get<std::uint32_t>();
}

} // namespace vn::sim::state
