// Describing thermometers: the board file's [[sensor]] tables, temperature
// profiles over time, and the default set of sensors.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/devices/ds18b20_toml.h"

#include "duration_spellings.h"

using namespace vn::sim;

namespace {

// Passes on whatever node stands under `sensor` without checking its type, so a text such as
// `sensor = 5` gets its refusal from parse_ds18b20_sensors. The throw for a missing key belongs to
// this helper.
std::vector<Ds18b20Setup> parse(const std::string &text)
{
    // The node pointer taken below points into this table, so the table has to stay alive until
    // the setups have been built.
    const toml::table board = toml::parse(text);
    const toml::node *sensors = board.get("sensor");
    if (!sensors) throw std::runtime_error("no sensor key");
    return parse_ds18b20_sensors(*sensors);
}

} // namespace

TEST(Ds18b20Setup, ParsesSensorTables)
{
    // The first table sets a ROM code, a ramp, plug windows and four faults, with times given both
    // as strings with a unit and as bare numbers of seconds. The other two show what is filled in
    // when keys are left out.
    const auto setups = parse(R"(
[[sensor]]
rom = "28-00000a1b2c3d"
temperature = { ramp = { from = 20.0, to = 30, start = "10s", end = "1min" } }
plugged = [["0s", "1500ms"], [2.5]]
faults = [{ kind = "crc", from = "2s", to = "3s" },
          { kind = "late_sample", sample_at = "62us" },
          { kind = "hold_low", from = 4 },
          { kind = "endless_conversion", to = "1h" }]

[[sensor]]
seed = 7
temperature = { steps = [[0, 20.0], ["5s", -5.5]], repeat = true }

[[sensor]]
temperature = { table = [["0s", 18], ["2min", 20.0]] }
)");
    ASSERT_EQ(setups.size(), 3u);
    const auto &a = setups[0];
    EXPECT_EQ(a.rom, rom_from_string("28-00000a1b2c3d"));
    // Before its start at 10 s the ramp holds 20 degrees. At 35 s it is 25 s into its 50 s,
    // halfway to 30, which gives 25.
    EXPECT_DOUBLE_EQ(a.temperature.at(0), 20.0);
    EXPECT_DOUBLE_EQ(a.temperature.at(35 * kSecond), 25.0);
    ASSERT_EQ(a.plugged.size(), 2u);
    EXPECT_EQ(a.plugged[0].to, 1500 * kMs);
    // A window with a single time, here [2.5], begins at 2.5 s and has no end.
    EXPECT_EQ(a.plugged[1].from, 2500 * kMs);
    EXPECT_EQ(a.plugged[1].to, kNever);
    ASSERT_EQ(a.faults.size(), 4u);
    EXPECT_EQ(a.faults[0].kind, Ds18b20FaultKind::Crc);
    EXPECT_EQ(a.faults[0].window.from, 2 * kSecond);
    EXPECT_EQ(a.faults[0].window.to, 3 * kSecond);
    EXPECT_EQ(a.faults[1].kind, Ds18b20FaultKind::LateSample);
    EXPECT_EQ(a.faults[1].sample_at, 62 * kUs);
    // A fault without `to` stays in force from its beginning on.
    EXPECT_EQ(a.faults[1].window.to, kNever);
    EXPECT_EQ(a.faults[2].kind, Ds18b20FaultKind::HoldLow);
    EXPECT_EQ(a.faults[2].window.from, 4 * kSecond);
    EXPECT_EQ(a.faults[3].kind, Ds18b20FaultKind::EndlessConversion);
    EXPECT_EQ(a.faults[3].window.to, 3600 * kSecond);

    EXPECT_EQ(setups[1].rom, rom_from_seed(7));
    // 7 s is 2 s into the second pass, where the step set at 0 still holds; without the repeat the
    // answer would be -5.5.
    EXPECT_DOUBLE_EQ(setups[1].temperature.at(7 * kSecond), 20.0); // repeats every 5 s
    // Positions count from 1, so the third table gets seed 3; the explicit seed 7 before it does
    // not shift the count.
    EXPECT_EQ(setups[2].rom, rom_from_seed(3));                     // default seed: position
    // A table is interpolated between its points, where steps hold their value: one minute of two
    // lies halfway from 18 to 20.
    EXPECT_DOUBLE_EQ(setups[2].temperature.at(1 * 60 * kSecond), 19.0);
    // Leaving out `plugged` yields one window rather than an empty list.
    EXPECT_EQ(setups[2].plugged.size(), 1u);
    EXPECT_TRUE(parse("sensor = []").empty());
}

TEST(Ds18b20Setup, RefusesBadTablesNamingTheKey)
{
    // Each message is a piece that must occur in the error, not the whole text, which is why some
    // leave out the sensor number. Sensors are counted from 1 but list entries from 0, as in
    // "sensor 1: plugged[0]". Two equal seeds give the same ROM code, and the error names the
    // second sensor.
    const std::pair<const char *, const char *> cases[] = {
        {"[[sensor]]\ntemprature = 20", "sensor 1: unknown key 'temprature'"},
        {"[[sensor]]\ntemperature = 'warm'", "sensor 1: temperature must be a number or a table"},
        {"[[sensor]]\ntemperature = 130", "sensor 1: temperature must be a number of degrees within -55..125"},
        {"[[sensor]]\nrom = '28-00000a1b2c3d-00'", "sensor 1: rom: ROM code '28-00000a1b2c3d-00' has a wrong CRC"},
        {"[[sensor]]\nrom = 5", "sensor 1: rom must be a string"},
        {"[[sensor]]\nrom = '28-00000a1b2c3d'\nseed = 1", "sensor 1: rom and seed exclude each other"},
        {"[[sensor]]\nseed = -1", "sensor 1: seed must be an integer"},
        {"[[sensor]]\nseed = 1.5", "sensor 1: seed must be an integer"},
        {"[[sensor]]\ntemperature = { ramp = { from = 20, to = 30 } }", "sensor 1: temperature.ramp needs end"},
        {"[[sensor]]\ntemperature = { ramp = { from = 20, to = 30, end = 5, speed = 1 } }",
         "unknown key 'temperature.ramp.speed'"},
        {"[[sensor]]\ntemperature = { ramp = { from = 20, to = 30, start = 5, end = 5 } }",
         "temperature.ramp.end must come after start"},
        {"[[sensor]]\ntemperature = { steps = [['5s', 20], ['1s', 21]] }", "temperature.steps times must increase"},
        {"[[sensor]]\ntemperature = { steps = [[1, 2, 3]] }", "temperature.steps[0] must be a [time, degrees] pair"},
        {"[[sensor]]\ntemperature = { table = [] }", "temperature.table must be a list of [time, degrees] pairs"},
        {"[[sensor]]\ntemperature = { table = [['1s', 20], ['2s', 21]], repeat = true }",
         "temperature.repeat needs two or more points, the first at 0"},
        {"[[sensor]]\ntemperature = { table = [[0, 20], [1, 21]], repeat = 1 }",
         "temperature.repeat must be true or false"},
        {"[[sensor]]\ntemperature = { steps = [[0, 20]], table = [[0, 20]] }",
         "temperature needs exactly one of ramp, steps, table"},
        {"[[sensor]]\nplugged = [['2s', '1s']]", "sensor 1: plugged[0] must end after it begins"},
        {"[[sensor]]\nplugged = [['0s', '5s'], ['3s']]", "plugged[1] must begin after the window before it ends"},
        {"[[sensor]]\nplugged = 'always'", "plugged must be a list"},
        {"[[sensor]]\nfaults = [{ kind = 'smoke' }]", "faults[0].kind must be one of crc, endless_conversion"},
        {"[[sensor]]\nfaults = [{ from = 1 }]", "faults[0].kind must be one of"},
        {"[[sensor]]\nfaults = [{ kind = 'crc', colour = 1 }]", "unknown key 'faults[0].colour'"},
        {"[[sensor]]\nfaults = [{ kind = 'crc', sample_at = '60us' }]", "faults[0].sample_at goes with late_sample only"},
        {"[[sensor]]\nfaults = [{ kind = 'late_sample', sample_at = '200us' }]", "faults[0].sample_at must lie within"},
        {"[[sensor]]\nfaults = [{ kind = 'crc', from = '1 s' }]", "faults[0].from must be a duration"},
        {"[[sensor]]\nfaults = [{ kind = 'crc', from = '2fortnights' }]", "faults[0].from must be a duration"},
        {"[[sensor]]\nfaults = [{ kind = 'crc', from = -1 }]", "faults[0].from must be a duration"},
        {"[[sensor]]\nfaults = [{ kind = 'crc', from = '3s', to = '2s' }]", "faults[0].to must come after from"},
        {"[[sensor]]\nfaults = { kind = 'crc' }", "sensor 1: faults must be a list of tables"},
        {"[[sensor]]\nseed = 4\n[[sensor]]\nseed = 4", "sensor 2: rom 28-"},
        {"sensor = 5", "sensor must be an array of tables ([[sensor]])"},
        {"sensor = [1, 2]", "sensor must be an array of tables"},
    };
    for (const auto &[text, message] : cases) {
        try {
            parse(text);
            // Reached only if parse returned. ADD_FAILURE records the failure without leaving the
            // test, so the remaining cases still run.
            ADD_FAILURE() << text << " was taken";
        } catch (const std::runtime_error &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(message), std::string::npos) << text << "\n -> " << what;
            // The error has to stay on one line even though the board text that caused it may span
            // several.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

TEST(Ds18b20Setup, TemperatureProfilesOverTime)
{
    TemperatureProfile steps;
    steps.shape = TemperatureProfile::Shape::Steps;
    // The first point is at 1 s, so the row for time 0 asks for a value before any point and
    // expects the first one.
    steps.points = {{1 * kSecond, 20.0}, {3 * kSecond, 30.0}};
    TemperatureProfile wave;
    // The shape stays at its default, which the expected values show to be linear between points.
    // With repeat set, the last point's time, 20 s, is the period.
    wave.points = {{0, 0.0}, {10 * kSecond, 10.0}, {20 * kSecond, 0.0}};
    wave.repeat = true;
    const auto ramp = TemperatureProfile::ramp(10.0, 20.0, 2 * kSecond, 4 * kSecond);
    // The profile is held by reference, so the named ones are not copied into the rows; a
    // temporary bound through the braces lives as long as the array.
    const struct {
        const TemperatureProfile &p;
        Time t;
        double celsius;
    } cases[] = {
        {TemperatureProfile::constant(-3.5), 99 * kSecond, -3.5},
        {ramp, 0, 10.0},
        {ramp, 3 * kSecond, 15.0},
        {ramp, 3500 * kMs, 17.5},
        {ramp, 9 * kSecond, 20.0},
        {steps, 0, 20.0},
        {steps, 2999 * kMs, 20.0},
        {steps, 3 * kSecond, 30.0},
        {wave, 5 * kSecond, 5.0},
        {wave, 15 * kSecond, 5.0},
        {wave, 42 * kSecond, 2.0},
    };
    // Two rows worked through: the ramp at 3.5 s is 1.5 s into its 2 s, so 10 + 0.75 * 10 = 17.5;
    // the wave at 42 s is 2 s into its third pass, so 2.0. A step takes its new value exactly at
    // its own time: 20 at 2999 ms, 30 at 3 s.
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(c.p.at(c.t), c.celsius) << to_seconds(c.t);
}

TEST(Ds18b20Setup, DefaultSensorsAreDistinctValidAndMoving)
{
    EXPECT_TRUE(default_ds18b20_sensors(0).empty());
    // A count out of range throws instead of being clamped; 64, tried below, is still accepted.
    EXPECT_THROW(default_ds18b20_sensors(65), std::runtime_error);
    EXPECT_THROW(default_ds18b20_sensors(-1), std::runtime_error);
    for (int n : {1, 30, 64}) {
        const auto setups = default_ds18b20_sensors(n);
        ASSERT_EQ(setups.size(), std::size_t(n));
        // Sets drop duplicates, so their sizes reach n only if the sensors differ from each other
        // in both code and starting temperature.
        std::set<RomCode> codes;
        std::set<double> temps;
        for (const auto &s : setups) {
            EXPECT_EQ(s.rom[0], 0x28);
            // The eighth byte is the CRC of the seven before it, and running the CRC over all
            // eight leaves 0 when they agree.
            EXPECT_EQ(dallas_crc8(s.rom.data(), 8), 0);
            codes.insert(s.rom);
            const double t0 = s.temperature.at(0);
            temps.insert(t0);
            EXPECT_GE(t0, 18.0);
            EXPECT_LE(t0, 26.0);
            EXPECT_GT(std::abs(s.temperature.at(30 * kSecond) - t0), 0.1); // a person sees it move
            // A setup can look right field by field and still be refused by the device, so one is
            // built from each.
            EXPECT_NO_THROW(Ds18b20{s});
        }
        EXPECT_EQ(codes.size(), std::size_t(n));
        EXPECT_EQ(temps.size(), std::size_t(n));
    }
}

// The board file's durations follow the grammar of the runner's options and
// valvenode-ctl's (one table for all of them); a number without quotes stays
// a count of seconds.
TEST(Ds18b20Setup, DurationsInTheHostToolsGrammar)
{
    // The value is pasted into the TOML text as it stands, so the caller decides whether it is a
    // quoted string or a bare number. The checked at() turns a missing sensor or fault into an
    // exception.
    const auto from_of = [](const std::string &value) {
        const auto s = parse(std::string("[[sensor]]\nfaults = [{ kind = 'crc', from = ") + value + " }]");
        return s.at(0).faults.at(0).window.from;
    };
    // Single quotes make a TOML literal string, in which backslashes are not escapes, so the text
    // reaches the duration parser unchanged.
    for (const vn::test::AcceptedDuration &g : vn::test::kAcceptedDurations)
        EXPECT_EQ(from_of(std::string("'") + g.text + "'"), Time(g.ns) * kNs) << g.text;
    EXPECT_EQ(from_of("2.5"), 2500 * kMs);
    EXPECT_EQ(from_of("3"), 3 * kSecond);
    EXPECT_EQ(from_of("0"), 0u);

    // Owns its strings because the quoted values are temporaries built by concatenation; plain
    // pointers to them would dangle.
    struct Bad {
        std::string value;
        std::string why;
    };
    std::vector<Bad> bad;
    for (const vn::test::RefusedDuration &b : vn::test::kRefusedDurations)
        bad.push_back({std::string("'") + b.text + "'", b.why});
    bad.push_back({"''", "it is empty"});
    // These go in without quotes. The first shows that a bare number of seconds has an upper limit
    // too; `true` is neither a string nor a number, so only the general wording is expected.
    bad.push_back({"1e9", "must be a duration of 0 or more seconds"});
    bad.push_back({"-1", "must be a duration of 0 or more seconds"});
    bad.push_back({"true", "must be a duration"});
    for (const Bad &b : bad) {
        try {
            from_of(b.value);
            ADD_FAILURE() << b.value << " was taken";
        } catch (const std::runtime_error &e) {
            const std::string what = e.what();
            // Two separate pieces are looked for: the key at fault, and the reason particular to
            // this value.
            EXPECT_NE(what.find("faults[0].from must be a duration"), std::string::npos) << b.value << " -> " << what;
            EXPECT_NE(what.find(b.why), std::string::npos) << b.value << " -> " << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}
