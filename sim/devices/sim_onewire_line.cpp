// The 1-Wire line: the devices' ports on the GPIO model's pin, their
// wake-ups on the board's queue, and the thermometers as parts of the board.
#include "sim/devices/sim_onewire_line.h"

#include <map>
#include <stdexcept>
#include <string>

#include "sim/core/sim_board.h"

namespace vn::sim {

namespace {
constexpr int kResponderPull = -1; // the responders' pull-down; devices are 0, 1, ...
}

// What one device sees of the board. Its id tells its pull-down apart from
// the others' in the GPIO model's wired AND.
struct OneWireLine::Port final : LineDeviceHost {
    Port(OneWireLine &line, LineDevice &device, int id) : line(line), device(device), id(id) {}
    Time now() const override { return line.board().now(); }
    int line_level() const override { return line.level(); }
    void pull_low(bool low) override { line.pin_.port->set_external_low(line.pin_.pin, id, low); }
    void wake_at(unsigned timer, Time when) override
    {
        if (timer >= timers.size()) {
            if (when == kNever) return;
            if (timer >= kDeviceTimers) throw std::logic_error("a line device asked for timer " + std::to_string(timer));
            while (timers.size() <= timer) {
                const unsigned n = static_cast<unsigned>(timers.size());
                timers.push_back(std::make_unique<Timer>(line.board().events(), [this, n] { fire(n); }));
            }
        }
        if (when == kNever) timers[timer]->cancel();
        else timers[timer]->at(when);
    }
    // Whether the device may begin to hear less now: the line allows it,
    // the device hears every edge, and the line is high.
    bool may_hear_less() const { return line.hearing_less_ && hearing == Hearing::All && line.level() != 0; }
    bool go_quiet() override
    {
        if (!may_hear_less()) return false;
        hearing = Hearing::Quiet;
        line.hears(id, false);
        mark = line.short_lows_;
        ++line.quiet_;
        return true;
    }
    // Whether this device may join group `g` (of `members` devices now): it
    // may hear less, and the group is empty (it then takes the device's
    // slot timing) or takes slots as the device would.
    bool may_join(Group &g, std::size_t members, Time hold, Time busy_until)
    {
        const Time t = now();
        if (!may_hear_less()) return false;
        if (members == 0) {
            g.hold = hold;
            g.busy_until = busy_until;
            g.slot_in_low = false;
            return true;
        }
        return hold == g.hold && (busy_until == g.busy_until || (busy_until <= t && g.busy_until <= t));
    }
    bool join_responders(Time hold, int answer, Time busy_until) override
    {
        auto &g = line.group_;
        if (!may_join(g, line.responders_, hold, busy_until)) return false;
        hearing = Hearing::Responder;
        line.hears(id, false);
        mark = g.slots;
        this->answer = answer;
        ++line.responders_;
        if (answer == 0) ++g.zeros;
        return true;
    }
    bool join_receivers(Time delay, Time busy_until) override
    {
        auto &g = line.rx_;
        if (!may_join(g, line.receivers_, delay, busy_until)) return false;
        hearing = Hearing::Receiver;
        line.hears(id, false);
        OneWireLine::mark(line.receiving_, id, true);
        mark = g.slots;
        ++line.receivers_;
        return true;
    }
    void set_answer(int a) override
    {
        if (hearing != Hearing::Responder || a == answer) return;
        if (answer == 0) --line.group_.zeros;
        answer = a;
        if (answer == 0) ++line.group_.zeros;
    }
    void hear_all() override { line.restore(*this); }
    std::uint64_t missed_slots() const override
    {
        switch (hearing) {
        case Hearing::Quiet: return line.short_lows_ - mark;
        case Hearing::Responder: return line.group_.slots - mark;
        case Hearing::Receiver: return line.rx_.slots - mark;
        default: return 0;
        }
    }
    // The queue has moved the board's time up to the wake-up's own.
    void fire(unsigned timer) { device.wake(timer, line.board().now()); }

    OneWireLine &line;
    LineDevice &device;
    int id;
    std::vector<std::unique_ptr<Timer>> timers; // made as the device first asks for each
    Hearing hearing = Hearing::All;
    std::uint64_t mark = 0; // the count of slots when it began hearing less
    int answer = 1;
};

OneWireLine::OneWireLine(Board &board, PinRef pin)
    : Model(board, "1-Wire line " + pin.port->pin_name(pin.pin)), pin_(pin),
      release_(std::make_unique<Timer>(board.events(), [this] { release(); })),
      sample_(std::make_unique<Timer>(board.events(), [this] { sample(); }))
{
    pin_.port->add_listener(pin_.pin, [this](Time when, int level) { changed(when, level); });
}

OneWireLine::~OneWireLine() = default;

void OneWireLine::attach(LineDevice &device)
{
    // The port is in place before the device first looks at the line: a
    // device plugged in holding the line low is told of its own pull.
    ports_.push_back(std::make_unique<Port>(*this, device, static_cast<int>(ports_.size())));
    if (hearing_.size() * 64 < ports_.size()) {
        hearing_.push_back(0);
        receiving_.push_back(0);
    }
    hears(ports_.back()->id, true);
    device.attach(*ports_.back());
}

void OneWireLine::attach_thermometer(Ds18b20 &sensor)
{
    attach(sensor);
    thermometers_.push_back(&sensor);
}

void OneWireLine::set_hearing_less(bool on)
{
    hearing_less_ = on;
    if (!on)
        for (auto &p : ports_) restore(*p);
}

void OneWireLine::mark(std::vector<std::uint64_t> &bits, int id, bool on)
{
    const auto i = static_cast<std::size_t>(id);
    if (on) bits[i / 64] |= std::uint64_t{1} << (i % 64);
    else bits[i / 64] &= ~(std::uint64_t{1} << (i % 64));
}

void OneWireLine::hears(int id, bool all) { mark(hearing_, id, all); }

// The receivers' sample: each takes the bit in the order they were attached.
void OneWireLine::sample()
{
    const Time t = board().now();
    const int bit = level();
    for (std::size_t w = 0; w < receiving_.size(); ++w)
        for (std::uint64_t bits = receiving_[w]; bits; bits &= bits - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
            // Only the device being handed its bit can leave meanwhile, and only itself.
            ports_[i]->device.slot_sampled(bit, t);
        }
}

// Every device that hears every edge, in the order they were attached.
void OneWireLine::tell(Time when, int level)
{
    for (std::size_t w = 0; w < hearing_.size(); ++w)
        for (std::uint64_t bits = hearing_[w]; bits; bits &= bits - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
            // Only the device being told can stop hearing meanwhile, and only itself.
            ports_[i]->device.line_changed(when, level);
        }
}

void OneWireLine::restore(Port &port)
{
    LineMissed m;
    m.low_since = low_since_;
    switch (port.hearing) {
    case Hearing::All: return;
    case Hearing::Quiet:
        m.slots = short_lows_ - port.mark;
        m.slot_in_low = low_since_ != kNever; // every fall is a slot it takes
        --quiet_;
        break;
    case Hearing::Responder:
        m.slots = group_.slots - port.mark;
        m.slot_in_low = group_.slot_in_low;
        m.responder = true;
        m.busy_until = group_.busy_until;
        m.pulling = group_.pulling && port.answer == 0;
        if (port.answer == 0) --group_.zeros;
        --responders_;
        break;
    case Hearing::Receiver:
        m.slots = rx_.slots - port.mark;
        m.slot_in_low = rx_.slot_in_low;
        m.responder = true;
        m.busy_until = rx_.busy_until;
        mark(receiving_, port.id, false);
        --receivers_;
        break;
    }
    port.hearing = Hearing::All;
    hears(port.id, true);
    port.device.rejoin(m);
}

void OneWireLine::release()
{
    group_.pulling = false;
    pin_.port->set_external_low(pin_.pin, kResponderPull, false);
}

void OneWireLine::changed(Time when, int level)
{
    if (level == 0) {
        low_since_ = when;
        const std::size_t awake = ports_.size() - quiet_ - responders_ - receivers_;
        if ((awake > 0) + (responders_ > 0) + (receivers_ > 0) > 1) {
            // Others hear this slot: the groups hear it too, each member its own.
            for (auto &p : ports_)
                if (p->hearing == Hearing::Responder || p->hearing == Hearing::Receiver) restore(*p);
        } else if (responders_ > 0) {
            if (group_.take(when) && group_.zeros > 0) {
                group_.pulling = true;
                release_->at(when + group_.hold);
                pin_.port->set_external_low(pin_.pin, kResponderPull, true);
            }
        } else if (receivers_ > 0) {
            if (rx_.take(when)) sample_->at(when + rx_.hold);
        }
        tell(when, level);
        return;
    }
    const Time fell = low_since_;
    const bool reset = fell != kNever && when - fell >= LineDeviceHost::kResetLow;
    if (reset) {
        // Everyone hears a reset's end, in the order they were attached.
        for (auto &p : ports_) restore(*p);
    } else if (fell != kNever) {
        ++short_lows_;
        if (group_.slot_in_low) ++group_.slots;
        if (rx_.slot_in_low) ++rx_.slots;
    }
    group_.slot_in_low = false;
    rx_.slot_in_low = false;
    tell(when, level);
    low_since_ = kNever;
}

void OneWireLine::save(nlohmann::json &state) const
{
    if (kept_.empty() && thermometers_.empty()) return;
    nlohmann::json sensors = kept_;
    for (const Ds18b20 *t : thermometers_) t->save(sensors[rom_to_string(t->setup().rom)]);
    state["sensors"] = std::move(sensors);
}

void OneWireLine::load(const nlohmann::json &state)
{
    const auto it = state.find("sensors");
    if (it == state.end()) return;
    if (!it->is_object())
        throw std::runtime_error("sensors must be an object of EEPROM entries by ROM code (\"28-...\": {th, tl, config})");
    // Every entry is checked as a sensor with that code would check it,
    // before any thermometer takes its own: a bad file changes nothing.
    // Entries of sensors that are not on this board are kept as they are.
    // A code is one code however its hex digits are written: two spellings
    // of one are refused, and each is kept in the spelling the board writes.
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
    for (Ds18b20 *t : thermometers_) {
        const auto entry = kept.find(rom_to_string(t->setup().rom));
        if (entry != kept.end()) t->load(*entry);
    }
    kept_ = std::move(kept);
}

void OneWireLine::report(nlohmann::json &report) const
{
    report["onewire"] = {{"pin", pin_.port->pin_name(pin_.pin)},
                         {"sensors", ports_.size()},
                         {"level", level()},
                         {"bus_conflicts", bus_conflicts()}};
    nlohmann::json sensors = nlohmann::json::array();
    for (const Ds18b20 *t : thermometers_) sensors.push_back(t->report());
    report["sensors"] = std::move(sensors);
}

// ---------------------------------------------------------------- DS18B20

Ds18b20Model::Ds18b20Model(Board &board, OneWireLine &line, Ds18b20Setup setup)
    : Model(board, "DS18B20 " + rom_to_string(setup.rom)), device_(std::move(setup))
{
    line.attach_thermometer(device_);
}

} // namespace vn::sim
