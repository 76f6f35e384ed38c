// The thermometers of a board file: one TOML table per sensor, normally the
// `[[sensor]]` array of tables. Host only.
//
//   [[sensor]]
//   rom = "28-00000a1b2c3d"            # or "28-00000a1b2c3d-5e", or seed = 7; default seed = position
//   temperature = 21.5                 # C, constant; or one of:
//   # temperature = { ramp = { from = 20.0, to = 30.0, start = "10s", end = "70s" } }
//   # temperature = { steps = [["0s", 20.0], ["5s", 25.0]], repeat = true }
//   # temperature = { table = [[0, 20.0], ["2min", 24.0], ["4min", 20.0]], repeat = true }
//   plugged = [["0s", "10s"], ["12s"]] # [from, to) windows on the bus; [from] = from then on
//   faults = [{ kind = "crc", from = "2s", to = "3s" },
//             { kind = "late_sample", sample_at = "62us" }]
//
// Durations are numbers of seconds or strings with a unit (ns, us, ms, s,
// min, h). Unknown keys and wrong types are refused with a one-line
// std::runtime_error naming the sensor and the key.
#pragma once

#include <string>
#include <toml++/toml.h>
#include <vector>

#include "sim/devices/ds18b20.h"

namespace vn::sim {

// One sensor table; `where` opens every error message ("sensor 2").
// `position` (1-based) is the default seed.
Ds18b20Setup parse_ds18b20(const toml::table &table, const std::string &where, std::uint64_t position);

// The value of the board file's `key` (an array of tables, at most 64,
// with distinct ROM codes).
std::vector<Ds18b20Setup> parse_ds18b20_sensors(const toml::node &node, const std::string &key = "sensor");

// A duration as the board file writes it: seconds, or "1500ms"-style text.
Time parse_ds18b20_duration(const toml::node &node, const std::string &where, const std::string &key);

} // namespace vn::sim
