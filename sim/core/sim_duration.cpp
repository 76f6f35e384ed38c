// One reading of durations for the runner's options and the board file.
#include "sim/core/sim_duration.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace vn::sim {

std::optional<Time> parse_duration_text(const std::string &text)
{
    // strtod would also take leading blanks, "inf", "nan" and hex; a duration
    // starts with a digit or a point.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
    const char *begin = text.c_str();
    char *end = nullptr;
    const double value = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(value) || value < 0) return std::nullopt;
    const std::string unit(end);
    double scale = 0;
    if (unit == "ns") scale = double(kNs);
    else if (unit == "us") scale = double(kUs);
    else if (unit == "ms") scale = double(kMs);
    else if (unit == "s") scale = double(kSecond);
    else if (unit == "min") scale = 60.0 * double(kSecond);
    else if (unit == "h") scale = 3600.0 * double(kSecond);
    else if (unit.empty() && value == 0) scale = 1;
    else return std::nullopt;
    if (value * scale > kMaxDurationSeconds * double(kSecond)) return std::nullopt;
    return static_cast<Time>(std::llround(value * scale));
}

} // namespace vn::sim
