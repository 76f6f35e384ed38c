// DS18B20 model: ROM codes, temperature profiles, the slot state machine.
#include "sim/devices/ds18b20.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vn::sim {

namespace {

constexpr std::int16_t kPowerOnRaw = 0x0550; // +85 C
constexpr std::uint8_t kReserved[3] = {0xFF, 0x0C, 0x10};
constexpr double kMinCelsius = -55.0, kMaxCelsius = 125.0;

// Only R1 R0 (bits 6 and 5) of the configuration register can change.
std::uint8_t config_of(std::uint8_t written) { return static_cast<std::uint8_t>((written & 0x60u) | 0x1Fu); }

// The register value for `celsius` at `bits` resolution: rounded to the
// resolution's step, the undefined low bits 0.
std::int16_t quantize(double celsius, int bits)
{
    const double c = std::clamp(celsius, kMinCelsius, kMaxCelsius);
    const long steps = std::lround(c * double(1 << (bits - 8)));
    return static_cast<std::int16_t>(steps * (1L << (12 - bits)));
}

std::uint64_t splitmix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

} // namespace

// ---------------------------------------------------------------- ROM codes

RomCode rom_from_seed(std::uint64_t seed)
{
    const std::uint64_t serial = splitmix64(seed);
    RomCode rom{};
    rom[0] = 0x28;
    for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
    rom[7] = dallas_crc8(rom.data(), 7);
    return rom;
}

RomCode rom_from_string(const std::string &text)
{
    std::string why;
    if (const auto rom = modbus::parse_rom(text, &why)) return *rom;
    throw std::runtime_error(why);
}

// ---------------------------------------------------------------- setup

double TemperatureProfile::at(Time t) const
{
    if (points.empty()) return 0.0;
    if (repeat && points.size() > 1 && points.back().first > 0) t %= points.back().first;
    if (t <= points.front().first) return points.front().second;
    if (t >= points.back().first) return points.back().second;
    const auto hi = std::upper_bound(points.begin(), points.end(), t,
                                     [](Time v, const std::pair<Time, double> &p) { return v < p.first; });
    const auto lo = hi - 1;
    if (shape == Shape::Steps) return lo->second;
    const double f = double(t - lo->first) / double(hi->first - lo->first);
    return lo->second + (hi->second - lo->second) * f;
}

TemperatureProfile TemperatureProfile::constant(double celsius)
{
    TemperatureProfile p;
    p.points = {{0, celsius}};
    return p;
}

TemperatureProfile TemperatureProfile::ramp(double from, double to, Time start, Time end)
{
    TemperatureProfile p;
    p.points = {{start, from}, {end, to}};
    return p;
}

void check_ds18b20_setup(const Ds18b20Setup &setup)
{
    const auto fail = [](const std::string &what) { throw std::runtime_error(what); };
    const auto &pts = setup.temperature.points;
    if (pts.empty()) fail("temperature has no points");
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (!(pts[i].second >= kMinCelsius && pts[i].second <= kMaxCelsius))
            fail("temperature values must lie within -55..125 C");
        if (i > 0 && pts[i].first <= pts[i - 1].first) fail("temperature times must increase");
    }
    if (setup.temperature.repeat && (pts.size() < 2 || pts.front().first != 0))
        fail("a repeating temperature needs two or more points, the first at 0");
    for (std::size_t i = 0; i < setup.plugged.size(); ++i) {
        if (setup.plugged[i].from >= setup.plugged[i].to) fail("plugged windows must end after they begin");
        if (i > 0 && setup.plugged[i].from < setup.plugged[i - 1].to)
            fail("plugged windows must be in order and must not overlap");
    }
    for (const auto &f : setup.faults) {
        if (f.window.from >= f.window.to) fail("fault windows must end after they begin");
        if (f.kind == Ds18b20FaultKind::LateSample && (f.sample_at < 1 * kUs || f.sample_at > 120 * kUs))
            fail("sample_at must lie within 1..120 us");
    }
}

std::vector<Ds18b20Setup> default_ds18b20_sensors(int count)
{
    if (count < 0 || count > 64) throw std::runtime_error("sensor count must be 0..64");
    std::vector<Ds18b20Setup> out;
    for (int i = 0; i < count; ++i) {
        Ds18b20Setup s;
        s.rom = rom_from_seed(std::uint64_t(i) + 1);
        // Bases 18..26 C a tenth apart at least; a triangle of +-1 C with a
        // period of its own (2 to about 7 minutes) keeps them moving apart.
        const double base = std::round(10.0 * (18.0 + 8.0 * i / std::max(count - 1, 1))) / 10.0;
        const Time period = (120 + 5 * Time(i)) * kSecond;
        s.temperature.points = {{0, base},
                                {period / 4, base + 1.0},
                                {period / 2, base},
                                {3 * period / 4, base - 1.0},
                                {period, base}};
        s.temperature.repeat = true;
        out.push_back(std::move(s));
    }
    // Seeds make distinct serials in practice; make sure of it.
    for (std::size_t i = 0; i < out.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (out[i].rom == out[j].rom) out[i].rom = rom_from_seed(0x10000u + i);
    return out;
}

// ---------------------------------------------------------------- device

// Outermost entry into the device settles how much of the line it hears on
// the way out, after every nested notification the host delivered.
// A quiet device hears every edge again first, with what it missed.
struct Ds18b20::Entry {
    explicit Entry(Ds18b20 &d) : d(d)
    {
        if (d.depth_++ == 0 && d.hearing_ == Hearing::Quiet && d.host_) d.host_->hear_all();
    }
    ~Entry()
    {
        if (--d.depth_ == 0) d.settle_hearing();
    }
    Ds18b20 &d;
};

Time Ds18b20::conversion_time(int bits)
{
    // 93.75 ms at 9 bits, doubling per bit
    return (Time(9375) * kMs / 100) << (std::clamp(bits, 9, 12) - 9);
}

Ds18b20::Ds18b20(Ds18b20Setup setup) : setup_(std::move(setup))
{
    check_ds18b20_setup(setup_);
    timers_.fill(kNever);
    power_on();
}

void Ds18b20::power_on()
{
    temp_raw_ = kPowerOnRaw;
    th_ = ee_th_;
    tl_ = ee_tl_;
    cfg_ = ee_cfg_;
    alarm_ = false;
    converting_ = copying_ = false;
    step_ = Step::Idle;
}

void Ds18b20::attach(LineDeviceHost &host)
{
    host_ = &host;
    Entry e(*this);
    apply_schedule(host.now());
}

bool Ds18b20::fault_at(Ds18b20FaultKind kind, Time t, const Ds18b20Fault **which) const
{
    for (const auto &f : setup_.faults)
        if (f.kind == kind && f.window.contains(t)) {
            if (which) *which = &f;
            return true;
        }
    return false;
}

Time Ds18b20::next_boundary(Time t) const
{
    Time next = kNever;
    const auto consider = [&](const TimeWindow &w) {
        if (w.from > t) next = std::min(next, w.from);
        if (w.to > t) next = std::min(next, w.to);
    };
    for (const auto &w : setup_.plugged) consider(w);
    for (const auto &f : setup_.faults)
        if (f.kind == Ds18b20FaultKind::HoldLow) consider(f.window);
    return next;
}

// Plug-in, unplug and the held line follow the setup's windows.
void Ds18b20::apply_schedule(Time t)
{
    const bool want = std::any_of(setup_.plugged.begin(), setup_.plugged.end(),
                                  [t](const TimeWindow &w) { return w.contains(t); });
    if (want && !plugged_) plug_in(t);
    if (!want && plugged_) unplug();
    const bool hold = plugged_ && fault_at(Ds18b20FaultKind::HoldLow, t);
    if (hold != ((pull_ & kPullHold) != 0)) pull(kPullHold, hold);
    set_timer(kBoundary, next_boundary(t));
}

void Ds18b20::plug_in(Time t)
{
    plugged_ = true;
    power_on();
    low_since_ = host_->line_level() ? kNever : t;
    slot_in_low_ = false;
    slot_busy_until_ = 0;
}

// Off the bus: whatever the device was doing is lost with its power, and a
// line it held is released. The EEPROM stays.
void Ds18b20::unplug()
{
    plugged_ = false;
    for (unsigned t = 0; t < kTimers; ++t)
        if (t != kBoundary) set_timer(static_cast<Timer>(t), kNever);
    converting_ = copying_ = false;
    presence_low_ = false;
    step_ = Step::Idle;
    low_since_ = kNever;
    if (pull_) {
        pull_ = 0;
        host_->pull_low(false);
    }
}

void Ds18b20::pull(Pull reason, bool low)
{
    const bool before = pull_ != 0;
    pull_ = static_cast<std::uint8_t>(low ? (pull_ | reason) : (pull_ & ~reason));
    const bool after = pull_ != 0;
    if (before != after && host_) host_->pull_low(after);
}

void Ds18b20::rejoin(const LineMissed &m)
{
    hearing_ = Hearing::All;
    if (!plugged_) return; // it heard nothing unplugged
    Entry e(*this);
    slots_ += m.slots;
    if (m.low_since != kNever && low_since_ == kNever) {
        low_since_ = m.low_since;
        slot_in_low_ = m.slot_in_low;
    }
    if (m.responder) {
        slot_busy_until_ = m.busy_until;
        if (m.pulling) {
            slot_samples_ = false;
            set_timer(kSlot, m.busy_until);
            pull(kPullData, true);
        }
    }
}

void Ds18b20::slot_sampled(int bit, Time when)
{
    Entry e(*this);
    bit_received(bit, when);
}

// Every write slot alike: receiving with the standard sample point (no late
// sampler's window now or ahead), nothing pending of a slot, no plug or
// held-line window ahead.
bool Ds18b20::can_receive_with_line() const
{
    switch (step_) {
    case Step::RomCommand:
    case Step::MatchRom:
    case Step::FunctionCommand:
    case Step::WriteScratchpad:
        break;
    case Step::Search:
        if (search_phase_ != 2) return false;
        break;
    default:
        return false;
    }
    if (!plugged_ || pull_ != 0 || low_since_ != kNever || timers_[kSlot] != kNever ||
        timers_[kPresence] != kNever || timers_[kBoundary] != kNever)
        return false;
    const Time now = host_->now();
    for (const auto &f : setup_.faults)
        if (f.kind == Ds18b20FaultKind::LateSample && f.window.to > now) return false;
    return true;
}

int Ds18b20::answer() const { return step_ == Step::Copying ? (copying_ ? 0 : 1) : (converting_ ? 0 : 1); }

// Hears less where the edges it would be told of cannot change it: idle
// (or unplugged), nothing pending of a slot, the line high; or converting
// or copying with nothing pending of a slot, every read slot then the same
// answer, with no plug or held-line window ahead that could change that
// (the other faults touch write slots, Read Scratchpad and the end of a
// conversion, none of which a responder meets).
void Ds18b20::settle_hearing()
{
    if (!host_) return;
    if (hearing_ == Hearing::Responder) {
        host_->set_answer(answer());
        return;
    }
    if (hearing_ == Hearing::Receiver) {
        // Leaving (the command taken, a code that differs): back to every
        // edge, and from there perhaps quiet or a responder.
        if (!can_receive_with_line()) host_->hear_all();
        return;
    }
    if (hearing_ != Hearing::All) return;
    if (!plugged_) {
        if (host_->go_quiet()) hearing_ = Hearing::Quiet;
        return;
    }
    if (pull_ != 0 || low_since_ != kNever || timers_[kSlot] != kNever || timers_[kPresence] != kNever) return;
    if (step_ == Step::Idle) {
        if (slot_busy_until_ <= host_->now() && host_->go_quiet()) hearing_ = Hearing::Quiet;
        return;
    }
    if ((step_ == Step::Converting || step_ == Step::Copying) && timers_[kBoundary] == kNever &&
        host_->join_responders(kReadHold, answer(), slot_busy_until_))
        hearing_ = Hearing::Responder;
    else if (can_receive_with_line() && host_->join_receivers(kSampleAt, slot_busy_until_))
        hearing_ = Hearing::Receiver;
}

std::uint64_t Ds18b20::slots() const
{
    return slots_ + (hearing_ != Hearing::All && plugged_ && host_ ? host_->missed_slots() : 0);
}

// A timer fires for the time it was armed for (one that came due between
// two delivery points is told a little late).
void Ds18b20::wake(unsigned timer, Time)
{
    if (timer >= kTimers || timers_[timer] == kNever) return; // cancelled meanwhile
    Entry e(*this);
    const Time t = timers_[timer];
    timers_[timer] = kNever; // the host's wake-up is spent
    fire(static_cast<Timer>(timer), t);
}

void Ds18b20::fire(Timer timer, Time t)
{
    switch (timer) {
    case kBoundary:
        apply_schedule(t);
        break;
    case kPresence:
        if (!presence_low_) {
            presence_low_ = true;
            set_timer(kPresence, t + kPresenceLow);
            pull(kPullPresence, true);
        } else {
            presence_low_ = false;
            enter(Step::RomCommand);
            pull(kPullPresence, false);
        }
        break;
    case kSlot:
        if (slot_samples_) bit_received(host_->line_level(), t);
        else pull(kPullData, false);
        break;
    case kConversion: {
        // A conversion due inside an endless-conversion window ends when it closes.
        const Ds18b20Fault *stuck = nullptr;
        if (fault_at(Ds18b20FaultKind::EndlessConversion, t, &stuck)) set_timer(kConversion, stuck->window.to);
        else end_conversion(t);
        break;
    }
    case kCopy:
        copying_ = false;
        ee_th_ = copy_[0];
        ee_tl_ = copy_[1];
        ee_cfg_ = copy_[2];
        break;
    case kTimers:
        break;
    }
}

void Ds18b20::line_changed(Time when, int level)
{
    if (!plugged_) {
        if (hearing_ == Hearing::All && host_ && host_->go_quiet()) hearing_ = Hearing::Quiet;
        return;
    }
    Entry e(*this);
    if (level == 0) {
        if (low_since_ == kNever) low_since_ = when;
        // A fall while this device pulls is its own (or coincides with it).
        if (pull_ == 0 && step_ != Step::Presence && when >= slot_busy_until_) slot_started(when);
        return;
    }
    const Time low = low_since_ == kNever ? 0 : when - low_since_;
    low_since_ = kNever;
    const bool was_slot = slot_in_low_;
    slot_in_low_ = false;
    if (low >= kResetMin) reset_seen(when);
    else if (was_slot) ++slots_;
}

void Ds18b20::reset_seen(Time t)
{
    ++resets_;
    set_timer(kSlot, kNever);
    slot_busy_until_ = 0;
    if (pull_ & kPullData) pull(kPullData, false);
    // A running conversion or EEPROM write goes on; only the transfer ends.
    step_ = Step::Presence;
    presence_low_ = false;
    set_timer(kPresence, t + kPresenceWait);
}

// ---------------------------------------------------------------- slots

bool Ds18b20::sending() const
{
    switch (step_) {
    case Step::Sending:
    case Step::Converting:
    case Step::Copying:
        return true;
    case Step::Search:
        return search_phase_ < 2;
    default:
        return false;
    }
}

void Ds18b20::slot_started(Time t)
{
    slot_in_low_ = true;
    if (step_ == Step::Idle) return;
    if (sending()) {
        slot_busy_until_ = t + kReadHold;
        if (next_bit_to_send() == 0) {
            slot_samples_ = false;
            set_timer(kSlot, t + kReadHold);
            pull(kPullData, true);
        }
        return;
    }
    const Ds18b20Fault *late = nullptr;
    const Time delay = fault_at(Ds18b20FaultKind::LateSample, t, &late) ? late->sample_at : kSampleAt;
    slot_samples_ = true;
    set_timer(kSlot, t + delay);
    slot_busy_until_ = t + delay;
}

int Ds18b20::next_bit_to_send()
{
    switch (step_) {
    case Step::Converting:
        return converting_ ? 0 : 1;
    case Step::Copying:
        return copying_ ? 0 : 1;
    case Step::Search: {
        const int b = rom_bit(bit_);
        return search_phase_++ == 0 ? b : !b;
    }
    case Step::Sending: {
        const int b = (out_[bit_ / 8] >> (bit_ % 8)) & 1;
        if (++bit_ == out_bits_) enter(after_send_);
        return b;
    }
    default:
        return 1;
    }
}

void Ds18b20::bit_received(int bit, Time t)
{
    switch (step_) {
    case Step::RomCommand:
    case Step::FunctionCommand:
    case Step::WriteScratchpad:
        shift_ = static_cast<std::uint8_t>(shift_ | (bit << bit_));
        if (++bit_ == 8) {
            const std::uint8_t byte = shift_;
            bit_ = 0;
            shift_ = 0;
            byte_received(byte, t);
        }
        break;
    case Step::MatchRom:
        if (bit != rom_bit(bit_)) enter(Step::Idle);
        else if (++bit_ == 64) enter(Step::FunctionCommand);
        break;
    case Step::Search:
        search_phase_ = 0;
        if (bit != rom_bit(bit_)) enter(Step::Idle);
        else if (++bit_ == 64) enter(Step::FunctionCommand);
        break;
    default:
        break;
    }
}

void Ds18b20::byte_received(std::uint8_t byte, Time t)
{
    switch (step_) {
    case Step::RomCommand:
        rom_command(byte);
        break;
    case Step::FunctionCommand:
        function_command(byte, t);
        break;
    case Step::WriteScratchpad:
        // Each byte lands as it completes: a reset after TH keeps the old TL.
        if (bytes_in_ == 0) th_ = byte;
        else if (bytes_in_ == 1) tl_ = byte;
        else cfg_ = config_of(byte);
        if (++bytes_in_ == 3) enter(Step::Idle);
        break;
    default:
        break;
    }
}

void Ds18b20::enter(Step step)
{
    step_ = step;
    bit_ = 0;
    shift_ = 0;
    search_phase_ = 0;
    bytes_in_ = 0;
}

void Ds18b20::start_sending(const std::uint8_t *data, std::size_t n, Step after)
{
    enter(Step::Sending);
    std::copy(data, data + n, out_.begin());
    out_bits_ = int(n) * 8;
    after_send_ = after;
}

void Ds18b20::rom_command(std::uint8_t cmd)
{
    switch (cmd) {
    case 0x33: start_sending(setup_.rom.data(), setup_.rom.size(), Step::FunctionCommand); break;
    case 0x55: enter(Step::MatchRom); break;
    case 0xCC: enter(Step::FunctionCommand); break;
    case 0xF0: enter(Step::Search); break;
    case 0xEC: enter(alarm_ ? Step::Search : Step::Idle); break;
    default: enter(Step::Idle); break;
    }
}

void Ds18b20::function_command(std::uint8_t cmd, Time t)
{
    switch (cmd) {
    case 0x44:
        // A conversion already running keeps its end.
        if (!converting_) {
            converting_ = true;
            conv_bits_ = resolution_bits();
            set_timer(kConversion, t + conversion_time(conv_bits_));
        }
        enter(Step::Converting);
        break;
    case 0xBE: {
        auto pad = scratchpad();
        if (fault_at(Ds18b20FaultKind::Crc, t)) pad[8] = static_cast<std::uint8_t>(~pad[8]);
        start_sending(pad.data(), pad.size(), Step::Idle);
        break;
    }
    case 0x4E:
        enter(Step::WriteScratchpad);
        break;
    case 0x48:
        if (!copying_) {
            copying_ = true;
            copy_ = {th_, tl_, cfg_};
            set_timer(kCopy, t + kCopyTime);
        }
        enter(Step::Copying);
        break;
    case 0xB8:
        th_ = ee_th_;
        tl_ = ee_tl_;
        cfg_ = ee_cfg_;
        enter(Step::Idle); // the recall is done at once: read slots answer 1
        break;
    case 0xB4: // externally powered: read slots answer 1, the line left released
    default:
        enter(Step::Idle);
        break;
    }
}

void Ds18b20::end_conversion(Time t)
{
    converting_ = false;
    ++conversions_;
    temp_raw_ = quantize(setup_.temperature.at(t), conv_bits_);
    // TH and TL hold whole degrees: the register's bits 11..4 are compared.
    const int whole = int(std::floor(temp_raw_ / 16.0));
    alarm_ = whole > std::int8_t(th_) || whole <= std::int8_t(tl_);
}

std::array<std::uint8_t, 9> Ds18b20::scratchpad() const
{
    const auto raw = static_cast<std::uint16_t>(temp_raw_);
    std::array<std::uint8_t, 9> pad{std::uint8_t(raw & 0xFF), std::uint8_t(raw >> 8), th_, tl_, cfg_,
                                    kReserved[0], kReserved[1], kReserved[2], 0};
    pad[8] = dallas_crc8(pad.data(), 8);
    return pad;
}

// ---------------------------------------------------------------- state

void Ds18b20::save(nlohmann::json &state) const
{
    state = {{"th", ee_th_}, {"tl", ee_tl_}, {"config", ee_cfg_}};
}

void Ds18b20::load(const nlohmann::json &state)
{
    const std::string who = "sensor " + rom_to_string(setup_.rom) + ": ";
    if (!state.is_object()) throw std::runtime_error(who + "state must be an object with th, tl and config");
    for (auto it = state.begin(); it != state.end(); ++it)
        if (it.key() != "th" && it.key() != "tl" && it.key() != "config")
            throw std::runtime_error(who + "unknown state key '" + it.key() + "'");
    std::uint8_t v[3];
    const char *keys[3] = {"th", "tl", "config"};
    for (int i = 0; i < 3; ++i) {
        const auto it = state.find(keys[i]);
        if (it == state.end() || !it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 255)
            throw std::runtime_error(who + keys[i] + " must be an integer 0..255");
        v[i] = static_cast<std::uint8_t>(it->get<long long>());
    }
    if (config_of(v[2]) != v[2]) throw std::runtime_error(who + "config must be 31, 63, 95 or 127");
    ee_th_ = th_ = v[0];
    ee_tl_ = tl_ = v[1];
    ee_cfg_ = cfg_ = v[2];
}

nlohmann::json Ds18b20::report() const
{
    const Time now = host_ ? host_->now() : 0;
    return {{"rom", rom_to_string(setup_.rom)},
            {"plugged", plugged_},
            {"temperature", std::round(setup_.temperature.at(now) * 1e4) / 1e4},
            {"reading", temp_raw_ / 16.0},
            {"resolution", resolution_bits()},
            {"alarm", alarm_},
            {"converting", converting_},
            {"eeprom", {{"th", ee_th_}, {"tl", ee_tl_}, {"config", ee_cfg_}}},
            {"conversions", conversions_},
            {"slots", slots()},
            {"resets", resets_}};
}

} // namespace vn::sim
