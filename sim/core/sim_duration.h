// Durations as people write them for the simulated board (command line and
// board file alike): a number with a unit, "1500ms", "2.5s", "250us",
// "10min", "1h"; a bare 0 means none. Host only.
#pragma once

#include <optional>
#include <string>

#include "sim/core/sim_time.h"

namespace vn::sim {

// The longest duration accepted: 10^8 s, about three years of simulated time.
constexpr double kMaxDurationSeconds = 1e8;

// The units understood, for messages.
constexpr const char *kDurationUnits = "ns, us, ms, s, min, h";

// The duration `text` names, or nothing when it is not one (no number, an
// unknown or missing unit, negative, not finite, longer than the maximum).
std::optional<Time> parse_duration_text(const std::string &text);

} // namespace vn::sim
