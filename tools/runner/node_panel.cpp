// The plant while it runs: the front panel's actions applied between the
// simulation's events, its state document, pause and speed, and the reset
// and power cycle of the node that keep every link to the outside open.
#include "tools/runner/node.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "sim/cortex/vn_cortex.h"
#include "sim/devices/ds18b20.h"
#include "sim/devices/sim_onewire_line.h"
#include "sim/models/sim_gpio.h"
#include "sim/models/sim_usart.h"
#include "tools/modbus/rom_code.h"
#include "tools/runner/frame_log.h"
#include "tools/runner/panel_server.h"

namespace vn::runner {

namespace {

// The state document goes out this often (wall time), and at once after an action.
constexpr std::int64_t kPublishEveryNs = 200'000'000;

// Turns the name a panel action carries into a fault kind. A name outside the three, "none"
// included, gives nullopt, the value fault_name shows as "none", so an unknown name is not
// reported as an error here.
std::optional<sim::Ds18b20FaultKind> fault_kind(const std::string &name)
{
    if (name == "crc") return sim::Ds18b20FaultKind::Crc;
    if (name == "endless_conversion") return sim::Ds18b20FaultKind::EndlessConversion;
    if (name == "hold_low") return sim::Ds18b20FaultKind::HoldLow;
    return std::nullopt;
}

// Goes the other way for the state document. A kind without a name here reads "none", so a new
// kind needs a line in both functions, or the panel will show a faulty sensor as sound.
const char *fault_name(std::optional<sim::Ds18b20FaultKind> k)
{
    if (!k) return "none";
    switch (*k) {
    case sim::Ds18b20FaultKind::Crc: return "crc";
    case sim::Ds18b20FaultKind::EndlessConversion: return "endless_conversion";
    case sim::Ds18b20FaultKind::HoldLow: return "hold_low";
    default: return "none";
    }
}

std::string base_name(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// The desk is made before the server, which is built on a reference to it and so must not outlive
// it. speed_ is set before publish_state because the first document already carries it.
void Node::start_panel()
{
    if (!opts_.panel_port) return;
    speed_ = opts_.is_realtime() ? 1.0 : 0.0;
    desk_ = std::make_unique<PlantDesk>();
    PanelServer::Options o;
    o.address = opts_.panel_bind;
    o.port = *opts_.panel_port;
    o.sensors = board_->sensors().size();
    panel_ = std::make_unique<PanelServer>(*desk_, o);
    // A server that cannot start is reported like a bad option, as a UsageError with the
    // exception's text.
    try {
        panel_->start();
    } catch (const std::exception &e) {
        throw UsageError{e.what()};
    }
    publish_state();
    say("front panel on " + panel_->url() +
        (panel_->token().empty() ? "" : " (token " + panel_->token() + ": every request needs it)"));
}

// Gives the simulated time the board should have reached at this wall time: the wall time since
// wall_start_ns_, multiplied by the speed. At speed 2, 3 s after the anchor, that is 6 s. pace
// compares it with the board's clock, and arrival_time stamps outside input with it.
std::int64_t Node::paced_sim_ns(std::int64_t wall) const
{
    return static_cast<std::int64_t>(static_cast<double>(wall - wall_start_ns_) * speed_);
}

// Moves the anchor so that paced_sim_ns(wall) equals the board's time now: at speed 2 with 10 s
// simulated, wall_start_ns_ lands 5 s before the present. The lag figures start again from the
// same instant, so neither a pause nor the stretch run at another speed counts as lag.
void Node::rebase_pacing()
{
    const std::int64_t wall = wall_ns();
    const auto sim_ns = static_cast<std::int64_t>(sim::to_ns(board().now()));
    if (paced()) wall_start_ns_ = wall - static_cast<std::int64_t>(static_cast<double>(sim_ns) / speed_);
    lag_base_wall_ns_ = lag_seen_ns_ = wall;
    lag_base_sim_ns_ = lag_seen_sim_ns_ = sim_ns;
}

// service_endpoints ends with this call, so actions are applied where the run loop serves the
// outside, not on the thread that brought them in. The restart comes after publish_state and
// taken() because in the host build restart_now does not return, and anything placed after it
// would be skipped.
void Node::attend_panel()
{
    if (!desk_) return;
    const std::vector<PlantAction> actions = desk_->take();
    for (const PlantAction &a : actions) apply_one(a);
    // Published before the actions count as taken: a client reading the
    // state after its POST returned sees what its action did.
    if (!actions.empty() || wall_ns() >= next_publish_ns_) publish_state();
    if (!actions.empty()) desk_->taken();
    if (restart_ != Restart::None) restart_now();
    // wait_while_paused calls service_endpoints, which comes back here; pause_waiting_ stops that
    // inner call from starting a second wait inside the first.
    if (paused_ && !pause_waiting_) wait_while_paused();
}

void Node::wait_while_paused()
{
    // Simulated time stands still; the endpoints are still served (what
    // comes in waits on the line) and the panel still answered.
    pause_waiting_ = true;
    while (paused_) {
        if (interrupted()) finish(0);
        // The 50 ms is only the longest wait: the desk's wake_fd is in the poll set, so a Resume
        // ends it early. The limit keeps Ctrl-C and the status line attended while nothing comes
        // in.
        service_endpoints(50'000'000); // its attend_panel takes the actions, not waiting again
        if (opts_.status && wall_ns() >= next_status_ns_) print_status(false);
    }
    pause_waiting_ = false;
    rebase_pacing();
}

// Applies one action that did not come through the desk's queue, hence no taken(). It publishes
// before restarting for the same reason as attend_panel: the restart may not return.
void Node::apply(const PlantAction &a)
{
    apply_one(a);
    if (desk_) publish_state();
    if (restart_ != Restart::None) restart_now();
}

// Only changes state. A restart is merely noted in restart_, so the rest of a batch taken from the
// desk is still applied before the firmware is stopped.
void Node::apply_one(const PlantAction &a)
{
    using K = PlantAction::Kind;
    const auto &sensors = board_->sensors();
    // Looked up only when a sensor action calls it, since other actions need no valid entry. at()
    // throws std::out_of_range for an entry the board does not have.
    auto device = [&]() -> sim::Ds18b20 & { return sensors.at(static_cast<std::size_t>(a.entry))->device(); };
    switch (a.kind) {
    case K::Temperature: device().hold_temperature(a.value); break;
    case K::Plug: device().set_plugged(a.flag); break;
    case K::SensorFault: device().set_fault(fault_kind(a.fault)); break;
    case K::LineFault:
        chip().serial(1).damage_next(a.fault == "lost_bytes" ? sim::UsartModel::LineDamage::Lost
                                                             : sim::UsartModel::LineDamage::Noise,
                                     a.count);
        break;
    case K::Reset:
        // A restart already pending in this batch stands: a reset after a power cycle changes
        // nothing and is not counted again.
        if (restart_ == Restart::None) {
            restart_ = Restart::Reset;
            ++restarts_;
        }
        break;
    case K::Power:
        // A power cycle replaces a pending reset, and a later one replaces an earlier one, yet the
        // batch counts as one restart: Reset followed by Power adds 1 to restarts_.
        if (restart_ == Restart::None) ++restarts_;
        restart_ = a.flag ? Restart::PowerKeepBackup : Restart::PowerLoseBackup;
        break;
    case K::Pause: paused_ = true; break;
    case K::Resume:
        // A Resume while running is ignored, because rebasing then would wipe out a lag that is
        // real.
        if (paused_) {
            paused_ = false;
            rebase_pacing();
        }
        break;
    case K::Speed:
        // The new speed must be in place before rebase_pacing divides by it; speed 0 stands for as
        // fast as it goes.
        speed_ = a.value;
        rebase_pacing();
        break;
    }
}

void Node::publish_state()
{
    if (!desk_) return;
    next_publish_ns_ = wall_ns() + kPublishEveryNs;
    desk_->publish(state_document().dump());
}

nlohmann::json Node::state_document() const
{
    using nlohmann::json;
    const sim::Board &b = board_->core();
    json doc;
    // Rounded to whole microseconds, so 1.23456789 s goes out as 1.234568.
    doc["time_s"] = std::round(sim::to_seconds(b.now()) * 1e6) / 1e6;
    doc["speed"] = speed_;
    doc["paused"] = paused_;
    double behind = 0;
    if (paced() && !paused_) {
        const std::int64_t lag = lag_ns(wall_ns());
        // A lag up to kShowLagNs is shown as 0. Above it, nanoseconds are rounded to milliseconds
        // and given in seconds: 1,234,567,890 ns becomes 1.235.
        if (lag > kShowLagNs) behind = std::round(static_cast<double>(lag) / 1e6) / 1e3;
    }
    doc["behind_s"] = behind;
    doc["image"] = opts_.firmware.empty() ? std::string("host") : base_name(opts_.firmware);
    doc["restarts"] = restarts_;

    const sim::Chip &c = board_->chip();
    doc["pins"] = {{"led_pc13", c.port('C').shown_level(13)},
                   {"relay_pa10", c.port('A').shown_level(10)},
                   {"line_activity", frames_in_ + frames_out_}};

    const DataImage data = firmware_.data();
    const auto listed = data.sensor_codes();
    json sensors = json::array();
    const auto &devices = board_->sensors();
    for (std::size_t k = 0; k < devices.size(); ++k) {
        const sim::Ds18b20 &d = devices[k]->device();
        const modbus::RomBytes rom = d.setup().rom;
        json s;
        // The firmware numbers sensors by their place in its own list, found here by ROM code and
        // counted from 1; 0 means not listed and goes out as null. entry is the place on the
        // board, counted from 0, and the number an action uses. The sensor at entry 0 may well
        // have index 3.
        int index = 0;
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (listed[i] == rom) {
                index = static_cast<int>(i) + 1;
                break;
            }
        s["index"] = index ? json(index) : json(nullptr);
        s["entry"] = k;
        s["rom"] = modbus::format_rom(rom);
        // The temperature at the simulated device, whereas reading_c below is what the firmware
        // holds; the two can differ.
        s["plant_c"] = std::round(d.temperature_now() * 1e4) / 1e4;
        s["plugged"] = d.plugged();
        s["fault"] = fault_name(d.fault_now());
        const bool connected = index && data.point("connected", index).value_or(0) != 0;
        s["connected"] = connected;
        const auto reading = index ? data.point("temperature", index) : std::nullopt;
        // The data point is a signed number of tenths of a degree: 65526 becomes -10 as int16_t
        // and is shown as -1.0. Without a connected sensor the reading is null, so an old value is
        // not shown as current.
        s["reading_c"] = connected && reading ? json(static_cast<std::int16_t>(*reading) / 10.0) : json(nullptr);
        json relay = json::array();
        if (index) {
            // The value for "relay-on" comes before that for "relay-off"; a point the image lacks
            // is left out, so the array may be shorter than two, and it is empty for an unlisted
            // sensor.
            for (const char *bit : {"relay-on", "relay-off"})
                if (const auto v = data.point(bit, index)) relay.push_back(*v);
        }
        s["relay"] = relay;
        const auto setpoint = index ? data.point("setpoint", index) : std::nullopt;
        const auto hysteresis = index ? data.point("hysteresis", index) : std::nullopt;
        s["setpoint_c"] = setpoint ? json(double(*setpoint)) : json(nullptr);
        s["hysteresis_c"] = hysteresis ? json(double(*hysteresis)) : json(nullptr);
        sensors.push_back(std::move(s));
    }
    doc["sensors"] = std::move(sensors);

    if (const auto cal = data.calendar()) {
        char date[16], time[16];
        std::snprintf(date, sizeof date, "%04u-%02u-%02u", cal->year, cal->month, cal->date);
        std::snprintf(time, sizeof time, "%02u:%02u:%02u", cal->hours, cal->minutes, cal->seconds);
        doc["calendar"] = {{"date", date}, {"time", time}};
    } else {
        doc["calendar"] = nullptr;
    }

    const SlavePortFigures port = firmware_.slave_port();
    std::uint64_t dropped = 0;
    for (const auto &e : endpoints_) dropped += e->bytes_dropped();
    // requests and replies are frames the frame log saw on the line; served, exceptions,
    // crc_errors and overruns are the firmware's own figures, so the two groups need not agree.
    json counters = {{"requests", frames_in_},         {"replies", frames_out_},
                     {"served", port.served},          {"exceptions", port.exceptions},
                     {"crc_errors", port.crc_errors},  {"overruns", port.overruns},
                     {"bytes_dropped", dropped},       {"line_fault_left", c.serial(1).damage_left()}};
    json frames = json::array();
    for (const json &f : frames_) frames.push_back(f);
    doc["modbus"] = {{"counters", std::move(counters)}, {"frames", std::move(frames)}};
    return doc;
}

// ---------------------------------------------------------------- reset and power cycle

void Node::restart_now()
{
    // This only gets the firmware to stop; restart_ keeps the kind of restart until restart_board
    // reads and clears it.
    if (core_) {
        // The emulated core stops at its next instruction boundary, its run
        // returns and boot's loop starts it again.
        core_->stop();
        return;
    }
    // The host-built firmware runs as this thread's own code: its stack is
    // left where it stands (nothing on it outlives a reset: the board's
    // queue is whole between events) and boot's loop starts main again.
    std::longjmp(restart_point_, 1);
}

void Node::restart_board()
{
    const Restart what = restart_;
    restart_ = Restart::None;
    pause_waiting_ = false; // a reset while paused left the wait where it stood
    const bool power = what != Restart::Reset;
    // Needed only without an emulated core: the host-built firmware's variables live in this
    // process and would otherwise carry their values into the next start.
    if (!core_) firmware_ram_.restore();
    // The heartbeat may have been the event the firmware was left in.
    heartbeat_->at(board().now());
    // Keeping the backup domain takes both an action that asks for it and a board described with a
    // battery.
    if (power) board_->power_cycle(what == Restart::PowerKeepBackup && opts_.board.backup_battery);
    else board_->reset();
    say(std::string(power ? (what == Restart::PowerLoseBackup ? "power cycled without the backup battery"
                                                              : "power cycled, the backup domain kept by its battery")
                          : "reset") +
        " at " + std::to_string(sim::to_seconds(board().now())) + " s: the firmware starts again");
    publish_state();
}

} // namespace vn::runner
