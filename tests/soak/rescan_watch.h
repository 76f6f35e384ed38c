// The soak's account of the node's rescans, for its sensor check: which
// readings the node promises after the rescans it has run so far.
#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "sim/core/sim_time.h"
#include "sim/devices/ds18b20.h"

namespace vn::test {

// A sensor's own fault: off the line, or a fault of the device, for a window.
struct SensorFault {
    int sensor;
    sim::Ds18b20FaultKind kind;
    bool unplugged;
    sim::TimeWindow window;
};

// A rescan (the bursts end with one) searches the line and sets up every
// sensor it finds, at the start of a pass of the main loop; the list and the
// set-ups stand until the next rescan, and the list, the count and the
// readings show the result from the next pass on. A rescan that runs while a
// sensor fault is on finds the line as the fault leaves it: a sensor off the
// line is not listed, a line held low lists none, and a device that leaves
// the line in the middle of a search can end the search before the devices
// after it; a sensor whose set-up fails (no answer, a scratchpad failing its
// CRC) is not read until a later rescan sets it up. None of that is lost by
// the node: it is what the search met, and the next rescan clear of faults
// mends it. So the checker does not compare, after a rescan that met a
// sensor fault, a sensor that rescan may have left out or not set up, nor,
// while a rescan rebuilds a list that differs from the one before, any
// sensor; everything else stays compared, and every sensor again from the
// first rescan clear of faults on.
class RescanWatch {
public:
    static constexpr sim::Time kEvery = sim::kMs;

    RescanWatch(const std::vector<SensorFault> &faults, int sensors) : faults_(faults), sensors_(sensors), unset_(std::size_t(sensors)) {}

    // Sampled every kEvery: the rescan coil (cleared as a rescan begins),
    // the pass counter (a rescan's pass ends when it moves on) and the
    // search's count of devices (which a rescan's search starts from zero;
    // a coil cleared by a write without a search moves nothing).
    void sample(sim::Time t, bool coil, std::uint32_t passes, unsigned searched)
    {
        if (running_) {
            if (passes != pass_) {
                // What the count did in this sample's stretch may be the next
                // pass's: the rescan's own search lies well before its end.
                running_ = false;
                if (searched_moved_) settle(from_, t);
            } else {
                searched_moved_ |= searched != searched_at_start_;
            }
        }
        // The next pass may have begun with another rescan since.
        if (!running_ && had_coil_ && !coil) {
            running_ = true;
            from_ = last_; // the coil went at some time after the last sample
            pass_ = passes;
            searched_at_start_ = last_searched_; // the search may have begun since
            searched_moved_ = searched != searched_at_start_;
        }
        had_coil_ = coil;
        last_ = t;
        last_searched_ = searched;
    }

    // Whether sensor i's reading at t is one the node promises, given where
    // it is listed (k < 0: not listed).
    bool promised(int i, int k, sim::Time t) const
    {
        if (running_) {
            // The list rebuilt now differs from the last one if that one
            // was short or a fault that changes it meets this search.
            if (list_short_ || meets(from_, t + 1, true, -1)) return false;
            if (unset_[std::size_t(i)] || meets(from_, t + 1, false, i)) return false;
        }
        if (unset_[std::size_t(i)]) return false;
        return !(list_short_ && k < 0);
    }

    unsigned long rescans() const { return rescans_; }
    unsigned long rescans_in_faults() const { return rescans_in_faults_; }
    bool list_short() const { return list_short_; }
    const nlohmann::json &met() const { return met_; } // the first rescans that met a fault
    unsigned not_set_up() const { return unsigned(std::count(unset_.begin(), unset_.end(), true)); }

private:
    // A fault of the list (off the line, line held low) or of sensor i's
    // set-up that is on at some time of [from, to).
    bool meets(sim::Time from, sim::Time to, bool of_list, int i) const
    {
        for (const SensorFault &f : faults_) {
            if (f.window.from >= to || f.window.to <= from) continue;
            const bool list = f.unplugged || f.kind == sim::Ds18b20FaultKind::HoldLow;
            if (of_list ? list : (f.sensor == i || f.kind == sim::Ds18b20FaultKind::HoldLow)) return true;
        }
        return false;
    }

    // A rescan ran within [from, to): what it may have left out or not set up.
    void settle(sim::Time from, sim::Time to)
    {
        ++rescans_;
        list_short_ = meets(from, to, true, -1);
        for (int i = 0; i < sensors_; ++i) unset_[std::size_t(i)] = meets(from, to, false, i);
        if (!list_short_ && !not_set_up()) return;
        ++rescans_in_faults_;
        if (met_.size() < 20)
            met_.push_back({{"from_s", sim::to_seconds(from)},
                            {"to_s", sim::to_seconds(to)},
                            {"list_maybe_short", list_short_},
                            {"sensors_maybe_not_set_up", not_set_up()}});
    }

    const std::vector<SensorFault> &faults_;
    int sensors_;
    bool had_coil_ = false, running_ = false, searched_moved_ = false, list_short_ = false;
    sim::Time last_ = 0, from_ = 0;
    std::uint32_t pass_ = 0;
    unsigned searched_at_start_ = 0, last_searched_ = 0;
    std::vector<bool> unset_;
    unsigned long rescans_ = 0, rescans_in_faults_ = 0;
    nlohmann::json met_ = nlohmann::json::array();
};

} // namespace vn::test
