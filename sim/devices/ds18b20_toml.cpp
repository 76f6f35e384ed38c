// The [[sensor]] tables of a board file, read into Ds18b20Setup.
#include "sim/devices/ds18b20_toml.h"

#include "tools/modbus/duration.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace vn::sim {

namespace {

// Error messages name the sensor and the key: "sensor 2: faults[1].kind must be ...".
struct Where {
    // Held by reference, so a Where must not outlive the string it was built from; the parsers
    // here use it only as a local or pass it down during the call.
    const std::string &sensor;
    // Being noreturn, a failed check ends the parse here, so callers dereference the pointer they
    // have just tested without an else branch.
    [[noreturn]] void fail(const std::string &key, const std::string &what) const
    {
        throw std::runtime_error(sensor + ": " + key + " " + what);
    }
    // The prefix only shapes the message: "faults[1]." and a stray key "knd" give "unknown key
    // 'faults[1].knd'", and the top level passes an empty prefix.
    void only_keys(const toml::table &t, const std::string &prefix, std::initializer_list<std::string_view> keys) const
    {
        for (auto &&[k, v] : t) {
            (void)v;
            if (std::find(keys.begin(), keys.end(), k.str()) == keys.end())
                throw std::runtime_error(sensor + ": unknown key '" + prefix + std::string(k.str()) + "'");
        }
    }
};

// Lets 20 and 20.0 mean the same in a board file; a node of any other type gives nullopt, and the
// caller words the error.
std::optional<double> number_of(const toml::node &n)
{
    if (const auto *i = n.as_integer()) return double(i->get());
    if (const auto *f = n.as_floating_point()) return f->get();
    return std::nullopt;
}

double degrees(const toml::node &n, const Where &w, const std::string &key)
{
    const auto v = number_of(n);
    // The range is tested in negated form so that nan, which TOML can write and which fails both
    // comparisons, is refused too.
    if (!v || !(*v >= -55.0 && *v <= 125.0)) w.fail(key, "must be a number of degrees within -55..125");
    return *v;
}

std::vector<std::pair<Time, double>> points(const toml::node &n, const Where &w, const std::string &key)
{
    const auto *arr = n.as_array();
    if (!arr || arr->empty()) w.fail(key, "must be a list of [time, degrees] pairs");
    std::vector<std::pair<Time, double>> out;
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const std::string k = key + "[" + std::to_string(i) + "]";
        const auto *p = (*arr)[i].as_array();
        if (!p || p->size() != 2) w.fail(k, "must be a [time, degrees] pair");
        const Time t = parse_ds18b20_duration(*p->get(0), w.sensor, k);
        const double c = degrees(*p->get(1), w, k);
        // Each time is compared with the last one accepted, so equal times are refused as well: 0,
        // 5, 5 fails at the third pair. The message names the whole list, not the pair.
        if (!out.empty() && t <= out.back().first) w.fail(key, "times must increase");
        out.emplace_back(t, c);
    }
    return out;
}

TemperatureProfile profile(const toml::node &n, const Where &w)
{
    if (number_of(n)) return TemperatureProfile::constant(degrees(n, w, "temperature"));
    const auto *t = n.as_table();
    if (!t) w.fail("temperature", "must be a number or a table with ramp, steps or table");
    w.only_keys(*t, "temperature.", {"ramp", "steps", "table", "repeat"});
    // Counting the keys refuses both none and several. Once the count is 1 and ramp is absent,
    // exactly one of steps and table is present, which the dereference of t->get further down
    // relies on.
    const int shapes = int(t->contains("ramp")) + int(t->contains("steps")) + int(t->contains("table"));
    if (shapes != 1) w.fail("temperature", "needs exactly one of ramp, steps, table");
    TemperatureProfile p;
    if (const auto *r = t->get("ramp")) {
        const auto *rt = r->as_table();
        if (!rt) w.fail("temperature.ramp", "must be a table with from, to, start, end");
        w.only_keys(*rt, "temperature.ramp.", {"from", "to", "start", "end"});
        // Only start may be left out; it then counts as 0, so an end of 0 is refused by the order
        // check below.
        for (const char *k : {"from", "to", "end"})
            if (!rt->contains(k)) w.fail("temperature.ramp", std::string("needs ") + k);
        const Time start = rt->contains("start") ? parse_ds18b20_duration(*rt->get("start"), w.sensor, "temperature.ramp.start") : 0;
        const Time end = parse_ds18b20_duration(*rt->get("end"), w.sensor, "temperature.ramp.end");
        if (end <= start) w.fail("temperature.ramp.end", "must come after start");
        p = TemperatureProfile::ramp(degrees(*rt->get("from"), w, "temperature.ramp.from"),
                                     degrees(*rt->get("to"), w, "temperature.ramp.to"), start, end);
        // Even repeat = false is refused beside a ramp, since only the presence of the key is
        // tested.
        if (t->contains("repeat")) w.fail("temperature.repeat", "goes with steps or table, not ramp");
        return p;
    }
    const bool steps = t->contains("steps");
    p.shape = steps ? TemperatureProfile::Shape::Steps : TemperatureProfile::Shape::Linear;
    p.points = points(*t->get(steps ? "steps" : "table"), w, steps ? "temperature.steps" : "temperature.table");
    if (const auto *r = t->get("repeat")) {
        const auto v = r->value<bool>();
        // value<bool> may convert from other types, so is_boolean is what refuses repeat = 1.
        if (!r->is_boolean() || !v) w.fail("temperature.repeat", "must be true or false");
        p.repeat = *v;
        // As times strictly increase, two points with the first at 0 guarantee a last time above
        // 0. Points at 0 s and 5 s pass; a single point, or a first one at 1 s, does not. With
        // repeat = false neither condition applies.
        if (p.repeat && (p.points.size() < 2 || p.points.front().first != 0))
            w.fail("temperature.repeat", "needs two or more points, the first at 0");
    }
    return p;
}

// Unlike the list of points, an empty list is accepted here and gives no windows.
std::vector<TimeWindow> plug_windows(const toml::node &n, const Where &w)
{
    const auto *arr = n.as_array();
    if (!arr) w.fail("plugged", "must be a list of [from, to] or [from] windows");
    std::vector<TimeWindow> out;
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const std::string k = "plugged[" + std::to_string(i) + "]";
        const auto *p = (*arr)[i].as_array();
        if (!p || p->empty() || p->size() > 2) w.fail(k, "must be [from, to] or [from]");
        TimeWindow win;
        win.from = parse_ds18b20_duration(*p->get(0), w.sensor, k);
        if (p->size() == 2) win.to = parse_ds18b20_duration(*p->get(1), w.sensor, k);
        // For a [from] window, to still holds the default of TimeWindow, and the test runs against
        // that.
        if (win.to <= win.from) w.fail(k, "must end after it begins");
        // Windows must come in order without overlapping, but may touch: 0..10 s followed by one
        // from 10 s passes, one from 9 s does not.
        if (!out.empty() && win.from < out.back().to) w.fail(k, "must begin after the window before it ends");
        out.push_back(win);
    }
    return out;
}

Ds18b20Fault fault(const toml::node &n, const Where &w, const std::string &key)
{
    const auto *t = n.as_table();
    if (!t) w.fail(key, "must be a table with kind, from, to");
    w.only_keys(*t, key + ".", {"kind", "from", "to", "sample_at"});
    const auto *kind = t->get("kind");
    // A missing kind and one that is not text both end as nullopt, which equals none of the names
    // below and so reaches the last else.
    const std::optional<std::string> name = kind ? kind->value<std::string>() : std::nullopt;
    Ds18b20Fault f;
    if (name == "crc") f.kind = Ds18b20FaultKind::Crc;
    else if (name == "endless_conversion") f.kind = Ds18b20FaultKind::EndlessConversion;
    else if (name == "hold_low") f.kind = Ds18b20FaultKind::HoldLow;
    else if (name == "late_sample") f.kind = Ds18b20FaultKind::LateSample;
    else w.fail(key + ".kind", "must be one of crc, endless_conversion, hold_low, late_sample");
    if (const auto *v = t->get("from")) f.window.from = parse_ds18b20_duration(*v, w.sensor, key + ".from");
    if (const auto *v = t->get("to")) f.window.to = parse_ds18b20_duration(*v, w.sensor, key + ".to");
    // Tested after both keys are read, so a lone from or a lone to is checked against the default
    // of the other end.
    if (f.window.to <= f.window.from) w.fail(key + ".to", "must come after from");
    if (const auto *v = t->get("sample_at")) {
        if (f.kind != Ds18b20FaultKind::LateSample) w.fail(key + ".sample_at", "goes with late_sample only");
        f.sample_at = parse_ds18b20_duration(*v, w.sensor, key + ".sample_at");
        // Both bounds are allowed, and the check works on the converted time, so "62us" and
        // 0.000062 are treated alike.
        if (f.sample_at < 1 * kUs || f.sample_at > 120 * kUs) w.fail(key + ".sample_at", "must lie within 1us..120us");
    }
    return f;
}

} // namespace

Time parse_ds18b20_duration(const toml::node &node, const std::string &where, const std::string &key)
{
    const Where w{where};
    if (const auto v = number_of(node)) {
        // The negated comparison also refuses nan. The upper limit is tested before the
        // multiplication, so llround never sees infinity or a value beyond the limit.
        if (!(*v >= 0) || *v > modbus::kMaxDurationSeconds) w.fail(key, "must be a duration of 0 or more seconds");
        // Rounds to the nearest tick instead of truncating, so a decimal fraction stored slightly
        // low does not lose one.
        return static_cast<Time>(std::llround(*v * double(kSecond)));
    }
    const auto *s = node.as_string();
    if (!s) w.fail(key, std::string("must be a duration: seconds, or text such as \"1500ms\" (") + modbus::kDurationUnits + ")");
    // The one grammar of the runner's options and valvenode-ctl's.
    std::string why;
    if (const auto d = modbus::parse_duration(s->get(), &why)) return static_cast<Time>(d->count()) * kNs;
    w.fail(key, "must be a duration: " + why);
}

Ds18b20Setup parse_ds18b20(const toml::table &table, const std::string &where, std::uint64_t position)
{
    const Where w{where};
    w.only_keys(table, "", {"rom", "seed", "temperature", "plugged", "faults"});
    Ds18b20Setup s;
    if (table.contains("rom") && table.contains("seed")) w.fail("rom", "and seed exclude each other");
    if (const auto *r = table.get("rom")) {
        const auto *text = r->as_string();
        if (!text) w.fail("rom", "must be a string such as \"28-00000a1b2c3d\"");
        try {
            s.rom = rom_from_string(text->get());
        } catch (const std::runtime_error &e) {
            // The error from rom_from_string doesn't know the sensor, so it is thrown again with
            // the sensor and key in front.
            throw std::runtime_error(where + ": rom: " + e.what());
        }
    } else if (const auto *seed = table.get("seed")) {
        const auto *i = seed->as_integer();
        if (!i || i->get() < 0) w.fail("seed", "must be an integer of 0 or more");
        s.rom = rom_from_seed(std::uint64_t(i->get()));
    } else {
        // Same as writing seed = position, so a second sensor without rom or seed clashes with
        // another that says seed = 2.
        s.rom = rom_from_seed(position);
    }
    if (const auto *t = table.get("temperature")) s.temperature = profile(*t, w);
    if (const auto *p = table.get("plugged")) s.plugged = plug_windows(*p, w);
    if (const auto *f = table.get("faults")) {
        const auto *arr = f->as_array();
        if (!arr) w.fail("faults", "must be a list of tables");
        for (std::size_t i = 0; i < arr->size(); ++i)
            s.faults.push_back(fault((*arr)[i], w, "faults[" + std::to_string(i) + "]"));
    }
    // Runs last, on the complete setup, after each key has passed its own checks; its message gets
    // the sensor's name in front.
    try {
        check_ds18b20_setup(s);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(where + ": " + e.what());
    }
    return s;
}

std::vector<Ds18b20Setup> parse_ds18b20_sensors(const toml::node &node, const std::string &key)
{
    const auto *arr = node.as_array();
    // An empty array is let through and yields no sensors. For others, is_array_of_tables ensures
    // that as_table in the loop is not null.
    if (!arr || (!arr->empty() && !arr->is_array_of_tables()))
        throw std::runtime_error(key + " must be an array of tables ([[" + key + "]])");
    if (arr->size() > 64) throw std::runtime_error(key + ": at most 64 sensors on the line");
    std::vector<Ds18b20Setup> out;
    for (std::size_t i = 0; i < arr->size(); ++i) {
        // Sensors are numbered from 1 in messages and as default seeds, while entries inside a
        // sensor, such as faults[0], count from 0.
        const std::string where = key + " " + std::to_string(i + 1);
        out.push_back(parse_ds18b20(*(*arr)[i].as_table(), where, i + 1));
        // Compares the parsed codes with those of all earlier sensors, so a clash is found whether
        // a code came from rom, seed or position. With at most 64 sensors that is 2016 comparisons
        // at worst.
        for (std::size_t j = 0; j < i; ++j)
            if (out[j].rom == out[i].rom)
                throw std::runtime_error(where + ": rom " + rom_to_string(out[i].rom) + " repeats the code of " + key +
                                         " " + std::to_string(j + 1));
    }
    return out;
}

} // namespace vn::sim
