// The 1-Wire line on one pin of the chip (PA15 on the node's board) and the
// thermometers on it, as parts of the board. Host only.
//
// The level is the GPIO model's: it works out the wired AND of the pin's
// drive, the line's pull-up and every device's pull-down, counts bus
// conflicts (a device pulling low while the pin drives high), and tells its
// listeners of every change at the board's time. The line hands each change
// to every device in the order they were attached. A change that a device
// causes while it is being told (a presence pulse, a 0 it sends) reaches
// every device after the change being told, never inside it (the GPIO model
// queues it), so every device hears every level in time order, its own
// changes included.
//
// Each device's timers are Timers on the board's queue that its port here
// owns, made as the device first arms each: a thermometer's plug and fault
// windows, presence pulse, slot, conversion and EEPROM write wait apart, and
// a slot's wake-up leaves a conversion's where it is in the queue.
//
// Devices that ask to hear less (LineDeviceHost) are passed by: a quiet one
// is told only of a reset's end, the responders (thermometers answering
// every read slot of a conversion wait alike) are one pull-down and one
// release here instead of one each, and the receivers (thermometers taking
// the same command or code) one sample per slot, handed to each. What they would have done with the
// edges they missed is counted and handed back when they hear again, and
// they hear again before anything could tell the difference: a device that
// is woken, a reset's end, a falling edge that another device hears.
//
// The line owns the "sensors" keys of the state document and the report:
// the one place that writes and reads them, for every thermometer on it.
// State document: "sensors" is an object of EEPROM entries by ROM code
// ("28-00000a1b2c3d-a6": {"th", "tl", "config"}). Entries of sensors that
// are not on this board are kept as they were loaded, so a sensor left out
// of one run finds its EEPROM again in the next.
// Report: "onewire" {pin, sensors, bus_conflicts}; "sensors", one entry per
// thermometer in the order of the board description.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/devices/ds18b20.h"
#include "sim/devices/line_device.h"
#include "sim/models/sim_gpio.h"
#include "sim/core/sim_model.h"

namespace vn::sim {

class OneWireLine : public Model {
public:
    OneWireLine(Board &board, PinRef pin);
    ~OneWireLine() override;

    // Puts a device on the line; it stays the caller's and must live as long
    // as the line.
    void attach(LineDevice &device);
    // Puts a thermometer on the line whose EEPROM the state document keeps
    // and whose entry the report lists (see above).
    void attach_thermometer(Ds18b20 &sensor);
    std::size_t device_count() const { return ports_.size(); }
    const PinRef &pin() const { return pin_; }
    int level() const { return pin_.port->shown_level(pin_.pin); }
    // Pin drives high while something pulls low; the GPIO model counts every
    // episode on the port, and nothing outside the chip pulls another pin of it.
    unsigned bus_conflicts() const { return pin_.port->bus_conflicts(); }

    void save(nlohmann::json &state) const override;
    void load(const nlohmann::json &state) override;
    void report(nlohmann::json &report) const override;

    // On by default; off, every device hears every edge (tests compare the two).
    void set_hearing_less(bool on);
    // Devices told of every edge, quiet, answering as responders (tests).
    std::size_t hearing_all() const { return ports_.size() - quiet_ - responders_ - receivers_; }
    std::size_t receivers() const { return receivers_; }
    std::size_t quiet() const { return quiet_; }
    std::size_t responders() const { return responders_; }

private:
    struct Port;
    enum class Hearing : std::uint8_t { All, Quiet, Responder, Receiver };
    void changed(Time when, int level);
    void restore(Port &port); // back to every edge, after rejoin
    void release();           // the responders' hold ends
    void sample();            // the receivers' sample is due
    void hears(int id, bool all);
    static void mark(std::vector<std::uint64_t> &bits, int id, bool on);
    void tell(Time when, int level);

    PinRef pin_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::vector<std::uint64_t> hearing_; // bit per port: told of every edge
    Time low_since_ = kNever;      // the line's last fall while it is low (and while its rise is told)
    std::uint64_t short_lows_ = 0; // lows that ended short of a reset
    std::size_t quiet_ = 0, responders_ = 0;
    bool hearing_less_ = true;
    // The responders and the receivers, each as one device.
    struct Group {
        Time hold = 0;       // the responders' hold, the receivers' sample delay
        Time busy_until = 0;
        bool slot_in_low = false;
        std::uint64_t slots = 0;
        std::size_t zeros = 0; // responders answering 0
        bool pulling = false;
        // Takes a slot that starts at `when`; false while busy with the last one.
        bool take(Time when)
        {
            if (when < busy_until) return false;
            slot_in_low = true;
            busy_until = when + hold;
            return true;
        }
    };
    Group group_, rx_;
    std::size_t receivers_ = 0;
    std::vector<std::uint64_t> receiving_; // bit per port: a receiver
    std::unique_ptr<Timer> release_, sample_;
    std::vector<Ds18b20 *> thermometers_;            // in the order they were attached
    nlohmann::json kept_ = nlohmann::json::object(); // state["sensors"] as loaded, by the board's spelling
};

// One DS18B20 on the line, a part of the board: the line keeps its EEPROM
// in the state document under its ROM code and lists it in the report.
class Ds18b20Model : public Model {
public:
    Ds18b20Model(Board &board, OneWireLine &line, Ds18b20Setup setup);

    Ds18b20 &device() { return device_; }
    const Ds18b20 &device() const { return device_; }
    // The state document's key: the code in the one notation, CRC included.
    std::string key() const { return rom_to_string(device_.setup().rom); }

private:
    Ds18b20 device_;
};

} // namespace vn::sim
