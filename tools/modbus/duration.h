// Durations as people write them, one grammar for every host tool (the
// runner's options, valvenode-ctl's): a decimal number and a unit,
//
//     500us   250ms   2s   1.5s   2min   1h   90ns
//
// with the units ns, us, ms, s, min and h. A bare number is refused — is
// "2" two seconds or two milliseconds? — except 0, which means none (where
// an option allows none). No sign, exponent, hex or blanks: "-1s", "1e3ms",
// "0x10s" and " 2s" are refused. The longest is 10^8 s (about three years).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vn::modbus {

constexpr const char *kDurationUnits = "ns, us, ms, s, min, h";
constexpr const char *kDurationExamples = "500us, 250ms, 2s, 1.5s, 2min";
constexpr double kMaxDurationSeconds = 1e8;

// The duration `text` names, or nothing; `why` (when given) then holds the
// reason, for the caller's one line: "it has no unit (500us, 250ms, 2s,
// 1.5s, 2min)".
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text, std::string *why = nullptr);

// "250 ms", "2 s", "1.5 s", "2 min", for messages.
std::string duration_text(std::chrono::nanoseconds d);

} // namespace vn::modbus
