// The 1-Wire line: the devices' ports on the GPIO model's pin, their
// wake-ups on the board's queue, and the thermometers as parts of the board.
#include "sim/devices/sim_onewire_line.h"

#include <map>
#include <stdexcept>

#include "sim/core/sim_board.h"

namespace vn::sim {

// What one device sees of the board. Its id tells its pull-down apart from
// the others' in the GPIO model's wired AND.
struct OneWireLine::Port final : LineDeviceHost {
    Port(OneWireLine &line, LineDevice &device, int id)
        : line(line), device(device), id(id), wake(line.board().events(), [this] { fire(); })
    {
    }
    Time now() const override { return line.board().now(); }
    int line_level() const override { return line.level(); }
    void pull_low(bool low) override { line.pin_.port->set_external_low(line.pin_.pin, id, low); }
    void wake_at(Time when) override
    {
        if (when == kNever) wake.cancel();
        else wake.at(when);
    }
    // The queue has moved the board's time up to the wake-up's own.
    void fire() { device.wake(line.board().now()); }

    OneWireLine &line;
    LineDevice &device;
    int id;
    Timer wake;
};

OneWireLine::OneWireLine(Board &board, PinRef pin)
    : Model(board, "1-Wire line " + pin.port->pin_name(pin.pin)), pin_(pin)
{
    pin_.port->add_listener(pin_.pin, [this](Time when, int level) { changed(when, level); });
}

OneWireLine::~OneWireLine() = default;

void OneWireLine::attach(LineDevice &device)
{
    // The port is in place before the device first looks at the line: a
    // device plugged in holding the line low is told of its own pull.
    ports_.push_back(std::make_unique<Port>(*this, device, static_cast<int>(ports_.size())));
    device.attach(*ports_.back());
}

void OneWireLine::changed(Time when, int level)
{
    for (std::size_t i = 0; i < ports_.size(); ++i) ports_[i]->device.line_changed(when, level);
}

void OneWireLine::save(nlohmann::json &state) const
{
    if (!kept_.empty() || !ports_.empty()) state["sensors"] = kept_; // the devices write their own entries after
}

void OneWireLine::load(const nlohmann::json &state)
{
    const auto it = state.find("sensors");
    if (it == state.end()) return;
    if (!it->is_object())
        throw std::runtime_error("sensors must be an object of EEPROM entries by ROM code (\"28-...\": {th, tl, config})");
    // Entries of sensors that are not on this board are kept as they are:
    // each is checked as a sensor with that code would check it. A code is
    // one code however its hex digits are written: two spellings of one are
    // refused, and each is kept in the spelling the board writes.
    nlohmann::json kept = nlohmann::json::object();
    std::map<std::string, std::string> spelled; // the board's spelling -> the file's
    for (auto e = it->begin(); e != it->end(); ++e) {
        Ds18b20Setup setup;
        try {
            setup.rom = rom_from_string(e.key());
        } catch (const std::exception &x) {
            throw std::runtime_error("sensors." + e.key() + ": " + x.what());
        }
        Ds18b20(setup).load(e.value());
        const std::string key = rom_to_string(setup.rom);
        const auto [at, fresh] = spelled.emplace(key, e.key());
        if (!fresh)
            throw std::runtime_error("sensors." + e.key() + ": the same ROM code as sensors." + at->second);
        kept[key] = e.value();
    }
    kept_ = std::move(kept);
}

void OneWireLine::report(nlohmann::json &report) const
{
    report["onewire"] = {{"pin", pin_.port->pin_name(pin_.pin)},
                         {"sensors", ports_.size()},
                         {"level", level()},
                         {"bus_conflicts", bus_conflicts()}};
    if (!report.contains("sensors")) report["sensors"] = nlohmann::json::array();
}

// ---------------------------------------------------------------- DS18B20

Ds18b20Model::Ds18b20Model(Board &board, OneWireLine &line, Ds18b20Setup setup)
    : Model(board, "DS18B20 " + rom_to_string(setup.rom)), device_(std::move(setup))
{
    line.attach(device_);
}

void Ds18b20Model::save(nlohmann::json &state) const { device_.save(state["sensors"][key()]); }

void Ds18b20Model::load(const nlohmann::json &state)
{
    const auto sensors = state.find("sensors");
    if (sensors == state.end() || !sensors->is_object()) return; // the line refuses a malformed one
    // By the code, not by its spelling: the line has checked that each code is there once.
    for (auto e = sensors->begin(); e != sensors->end(); ++e) {
        RomCode rom{};
        try {
            rom = rom_from_string(e.key());
        } catch (const std::exception &) {
            continue; // the line refuses it
        }
        if (rom == device_.setup().rom) device_.load(e.value());
    }
}

void Ds18b20Model::report(nlohmann::json &report) const
{
    auto &list = report["sensors"];
    if (!list.is_array()) list = nlohmann::json::array();
    list.push_back(device_.report());
}

} // namespace vn::sim
