// Devices outside the chip that sit on one open-drain line (the 1-Wire bus
// on PA15), and what the board shows them. Host only.
//
// The line is a wired AND: it reads low while the pin drives low or any
// device pulls it low, high otherwise. A device sees the board through a
// LineDeviceHost and is driven by two calls: line_changed for every change
// of the level, and wake for the one wake-up it asked for.
//
// Re-entrancy: pull_low may deliver line_changed synchronously, to every
// device and to the caller too, before it returns; a device therefore sets
// its own state first and pulls second. wake_at may be called from inside
// line_changed and wake.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "sim/core/vn_sim.h"

namespace vn::sim {

// What a device outside the chip sees of the board: the time, one open-drain line it can pull
// low (wired-AND with the pin and the pull-up) and one wake-up timer.
class LineDeviceHost {
public:
    virtual ~LineDeviceHost() = default;
    virtual Time now() const = 0;
    virtual int line_level() const = 0;  // 0 or 1 as the line shows now
    virtual void pull_low(bool low) = 0; // this device's pull-down
    virtual void wake_at(Time when) = 0; // one pending wake-up; a new call replaces it; kNever cancels
};

// A device on the line: told of every change of the line level (also those it causes itself)
// at its simulated timestamp, and woken when it asked to be. It multiplexes its own sub-events
// (slot sampling, presence, fault windows) on its one wake-up.
class LineDevice {
public:
    virtual ~LineDevice() = default;
    virtual void attach(LineDeviceHost &host) = 0;
    virtual void line_changed(Time when, int level) = 0;
    virtual void wake(Time when) = 0;
    virtual void save(nlohmann::json &state) const = 0; // what survives power-off (EEPROM)
    virtual void load(const nlohmann::json &state) = 0; // throws std::runtime_error with a one-line message
    virtual nlohmann::json report() const = 0;
};

} // namespace vn::sim
