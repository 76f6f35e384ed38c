// What a simulated board is made of, as the board file describes it: the
// options of this board's parts and, per device outside the chip, an entry.
// Host only.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/ds18b20.h"

namespace vn::sim {

struct BoardDescription {
    bool crystal = true;           // the 8 MHz crystal is fitted (false: the oscillator set-up fails)
    unsigned access_cycles = 12;   // CPU cycles charged per peripheral register access
    std::uint32_t lsi_hz = 40'000; // the internal low-speed oscillator (RTC clock) of this part
    bool backup_battery = true;    // the backup domain keeps its content while the board is off
    std::vector<Ds18b20Setup> sensors; // thermometers on the 1-Wire line (PA15), at most 64
};

} // namespace vn::sim
