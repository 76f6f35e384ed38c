// The one duration grammar of the host tools.
#include "tools/modbus/duration.h"

#include <cstdint>
#include <cstdio>

namespace vn::modbus {

namespace {

// Converts between text and nanoseconds. parse_duration gathers the digits in a 128-bit integer
// with a count of decimals, looks up the rest of the text in kUnits, then scales and rounds in
// integers, so no binary fraction creeps in. duration_text goes the other way and picks the unit
// by size; it puts a space before the unit, which parse_duration would refuse.
struct Unit {
    const char *name;
    std::int64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1}, {"us", 1'000}, {"ms", 1'000'000}, {"s", 1'000'000'000}, {"min", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text, std::string *why)
{
    const auto refuse = [&](const std::string &reason) -> std::optional<std::chrono::nanoseconds> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const std::string hint = std::string(" (") + kDurationExamples + ")";
    if (text.empty()) return refuse("it is empty" + hint);

    // digits [. digits] or . digits, kept exactly: mantissa / 10^decimals
    unsigned __int128 mantissa = 0;
    int decimals = 0, digits = 0;
    std::size_t i = 0;
    bool point = false;
    // A second point ends the number and falls to the unit, so "1.2.3s" is refused for its unit.
    for (; i < text.size() && (digit(text[i]) || (text[i] == '.' && !point)); ++i) {
        if (text[i] == '.') {
            point = true;
            continue;
        }
        // Decimals past the 30th digit are dropped and not counted in decimals, which keeps
        // mantissa and scale in step; a whole digit cannot be dropped without changing the value.
        if (digits < 30) mantissa = mantissa * 10 + unsigned(text[i] - '0');
        else if (!point) return refuse("it is longer than 1e8 s");
        ++digits;
        if (point && digits <= 30) ++decimals;
    }
    if (digits == 0) return refuse("it does not start with a number" + hint);
    const std::string_view unit = text.substr(i);
    const Unit *u = nullptr;
    for (const Unit &k : kUnits)
        if (unit == k.name) u = &k;
    if (!u) {
        if (unit.empty() && mantissa == 0) return std::chrono::nanoseconds(0);
        if (unit.empty()) return refuse("it has no unit" + hint);
        return refuse(std::string("the units are ") + kDurationUnits);
    }
    unsigned __int128 scale = 1;
    for (int k = 0; k < decimals; ++k) scale *= 10;
    // Adding half the scale rounds to nearest: 1.5s gives (15 * 10^9 + 5) / 10 = 1500000000, and
    // 0.5ns becomes 1.
    const unsigned __int128 ns = (mantissa * static_cast<unsigned __int128>(u->ns) + scale / 2) / scale;
    // The limit is 10^17 ns, which also makes the cast to 64 bits below fit.
    if (ns > static_cast<unsigned __int128>(kMaxDurationSeconds * 1e9))
        return refuse("it is longer than 1e8 s");
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::string duration_text(std::chrono::nanoseconds d)
{
    const std::int64_t ns = d.count();
    char buf[48];
    if (ns == 0) return "0 s";
    // Whole minutes only: 90 s stays in seconds, and an hour comes out as 60 min.
    if (ns % 60'000'000'000 == 0 && ns >= 60'000'000'000) {
        std::snprintf(buf, sizeof buf, "%lld min", static_cast<long long>(ns / 60'000'000'000));
    } else if (ns >= 1'000'000'000) {
        std::snprintf(buf, sizeof buf, "%.10g s", static_cast<double>(ns) / 1e9);
    } else if (ns >= 1'000'000) {
        std::snprintf(buf, sizeof buf, "%.10g ms", static_cast<double>(ns) / 1e6);
    } else if (ns >= 1'000) {
        std::snprintf(buf, sizeof buf, "%.10g us", static_cast<double>(ns) / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%lld ns", static_cast<long long>(ns));
    }
    return buf;
}

} // namespace vn::modbus
