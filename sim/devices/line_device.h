// Devices outside the chip that sit on one open-drain line (the 1-Wire bus
// on PA15), and what the board shows them. Host only.
//
// The line is a wired AND: it reads low while the pin drives low or any
// device pulls it low, high otherwise. A device sees the board through a
// LineDeviceHost and is driven by two calls: line_changed for every change
// of the level, and wake for each of its timers when it comes due.
//
// Re-entrancy: pull_low may deliver line_changed synchronously, to every
// device and to the caller too, before it returns; a device therefore sets
// its own state first and pulls second. wake_at may be called from inside
// line_changed and wake; it only arms or cancels, it never calls back.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "sim/core/vn_sim.h"

namespace vn::sim {

// What a device that heard less than every edge missed, handed to it when
// it hears every edge again (LineDevice::rejoin).
struct LineMissed {
    std::uint64_t slots = 0;   // lows that began as slots it took and ended short of a reset
    Time low_since = kNever;   // the start of the low under way (or ending now); kNever: the line is high
    bool slot_in_low = false;  // that low began as a slot it took
    bool responder = false;    // it answered or listened with a group of the line: the next two hold
    Time busy_until = 0;       // the end of the last slot the group took
    bool pulling = false;      // they hold the line low for that slot now (the device's answer was 0)
};

// What a device outside the chip sees of the board: the time, one open-drain line it can pull
// low (wired-AND with the pin and the pull-up) and timers of its own (up to kDeviceTimers,
// numbered from 0), each one pending wake-up on the board's queue.
//
// Hearing less: most edges leave most devices as they were. A device may
// ask to be quiet: it then hears only a rise that ends a reset (a low of
// kResetLow or more), and the line counts, for it, the slots it lets pass.
// A device whose every read slot is the same answer (0 or 1, busy for
// `hold` after the edge) may answer with the line's responders: the line
// takes the slot once for all of them, holds the line low for `hold` when
// any answers 0, and counts the slots. Devices that take every write slot
// alike (receiving a command or a code, sampling `delay` after the edge) may
// listen with the line's receivers: the line takes the slot once for all of
// them and hands each the bit it samples (LineDevice::slot_sampled), in the
// order they were attached. Quiet ends when the device is woken or a reset
// ends; a group ends for a device when it leaves (LineDeviceHost::hear_all),
// at a reset's end, or at a falling edge that a device outside the group
// hears. The device is then handed what it missed (LineDevice::rejoin)
// before it hears anything else.
class LineDeviceHost {
public:
    static constexpr Time kResetLow = 480 * kUs;
    static constexpr unsigned kDeviceTimers = 8;

    virtual ~LineDeviceHost() = default;
    virtual Time now() const = 0;
    virtual int line_level() const = 0;  // 0 or 1 as the line shows now
    virtual void pull_low(bool low) = 0; // this device's pull-down
    // Timer `timer`'s one pending wake-up: a new call replaces it, kNever
    // cancels. Timers due at the same time fire in the order they were armed.
    virtual void wake_at(unsigned timer, Time when) = 0;

    // False: the host tells every edge anyway. The line must be high.
    virtual bool go_quiet() { return false; }
    // False: not now (the responders are busy with another slot's window).
    virtual bool join_responders(Time /*hold*/, int /*answer*/, Time /*busy_until*/) { return false; }
    // A responder's answer changed (a conversion ended).
    virtual void set_answer(int /*answer*/) {}
    // False: not now (the receivers are busy with another slot's window).
    virtual bool join_receivers(Time /*delay*/, Time /*busy_until*/) { return false; }
    // Back to every edge now; the device's rejoin is called first.
    virtual void hear_all() {}
    // The slots counted for a quiet device or a responder so far.
    virtual std::uint64_t missed_slots() const { return 0; }
};

// A device on the line: told of every change of the line level (also those it causes itself)
// at its simulated timestamp, and woken by each of its timers (slot sampling, presence, fault
// windows ...) when it comes due.
class LineDevice {
public:
    virtual ~LineDevice() = default;
    virtual void attach(LineDeviceHost &host) = 0;
    virtual void line_changed(Time when, int level) = 0;
    virtual void wake(unsigned timer, Time when) = 0; // `timer` came due at `when` (now)
    // What it missed while it heard less (see LineDeviceHost).
    virtual void rejoin(const LineMissed & /*missed*/) {}
    // A receiver's write slot, sampled by the line at `when`.
    virtual void slot_sampled(int /*bit*/, Time /*when*/) {}
    virtual void save(nlohmann::json &state) const = 0; // what survives power-off (EEPROM)
    virtual void load(const nlohmann::json &state) = 0; // throws std::runtime_error with a one-line message
    virtual nlohmann::json report() const = 0;
};

} // namespace vn::sim
