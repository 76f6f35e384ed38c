// More devices on the 1-Wire line than the node serves. The node serves the
// first 30 in search order: the sensor count reads 30, ROM rows 31 and 32
// read zero (the register map's promise: rows beyond the count are zero),
// temperature registers 31 and 32 stay 0, and the served sensors read right.
// Every device on the line converts on every pass, so every one of them is
// set to 9 bits (0.5 degC steps, 94 ms): a pass keeps the length it has with
// 30, at start-up and after a rescan alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "board_harness.h"
#include "firmware_access.h"
#include "main.h"
#include "modbus_core.h"
#include "sim/devices/sim_onewire_line.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;
using sim::Time;

namespace {

struct CountCase {
    const char *name;
    int sensors;
};
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

const CountCase kCases[] = {
    {"Thirty", 30},        // the reference: a full table
    {"ThirtyOne", 31},     // one beyond the table
    {"ThirtyTwo", 32},     // the driver's code table full
    {"ThirtyThree", 33},   // more than the code table holds
    {"SixtyFour", 64},     // the most the runner puts on a line
};

double celsius(int i) { return 10.0 + 0.5 * i; }

int rom_bit(const sim::RomCode &rom, int n) { return (rom[std::size_t(n - 1) / 8] >> ((n - 1) % 8)) & 1; }

// The order in which a search finds codes: bit by bit in bus order, 0 first.
bool found_before(const sim::RomCode &a, const sim::RomCode &b)
{
    for (int n = 1; n <= 64; ++n)
        if (rom_bit(a, n) != rom_bit(b, n)) return rom_bit(a, n) == 0;
    return false;
}

// Passes of the main loop: the time each one ended.
std::vector<Time> g_pass_ends;

void watch_passes(runner::Node &node)
{
    static sim::Timer *poll;
    static std::uint32_t seen;
    poll = new sim::Timer(node.board().events(), [&node] {
        const std::uint32_t p = FIRMWARE(node, main_loop_passes);
        if (p != seen) {
            seen = p;
            g_pass_ends.push_back(node.board().now());
        }
        poll->at(node.board().now() + kMs);
    });
    poll->at(500 * kMs);
}

// Mean length of the passes that ended within [from, to).
double mean_pass_ms(Time from, Time to)
{
    std::vector<Time> in;
    for (Time t : g_pass_ends)
        if (t >= from && t < to) in.push_back(t);
    if (in.size() < 3) return 1e9;
    return double(in.back() - in.front()) / double(in.size() - 1) / double(kMs);
}

std::string check_image(runner::Node &node, const std::vector<sim::Ds18b20Setup> &sensors)
{
    std::string out;
    const MB_DataStructureTypeDef &data = FIRMWARE(node, MB_DATA);
    const int served = std::min(int(sensors.size()), 30);
    if (data.InRegs.num_Tsens != served) out += " count " + std::to_string(data.InRegs.num_Tsens) + ";";
    std::vector<sim::RomCode> order;
    for (const auto &s : sensors) order.push_back(s.rom);
    std::sort(order.begin(), order.end(), found_before);
    for (int row = 0; row < 32; ++row) {
        const std::uint8_t *got = data.InRegs.ID.DevAddr[row];
        const bool right = row < served ? std::equal(order[std::size_t(row)].begin(), order[std::size_t(row)].end(), got)
                                        : std::all_of(got, got + 8, [](std::uint8_t b) { return b == 0; });
        if (!right) out += " ROM row " + std::to_string(row + 1) + " wrong;";
    }
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        const auto at = std::find(order.begin(), order.end(), sensors[i].rom) - order.begin();
        if (at >= served) continue;
        const auto expect = static_cast<std::int16_t>(std::lround(celsius(int(i)) * 10));
        if (static_cast<std::int16_t>(data.InRegs.sens_Temp[at]) != expect)
            out += " sensor " + std::to_string(at + 1) + " reads " +
                   std::to_string(static_cast<std::int16_t>(data.InRegs.sens_Temp[at])) + ";";
    }
    for (int r = served; r < 32; ++r)
        if (data.InRegs.sens_Temp[r] != 0) out += " temperature register " + std::to_string(r) + " written;";
    for (const auto *s : node.node_board().sensors())
        if (s->device().resolution_bits() != 9)
            out += " a device at " + std::to_string(s->device().resolution_bits()) + " bits;";
    return out;
}

class SensorCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(SensorCount, NodeServesThirtyAndEveryPassKeepsItsLength)
{
    static const CountCase *c;
    c = &GetParam();
    test::in_fresh_boot([] {
        static std::vector<sim::Ds18b20Setup> sensors;
        for (int i = 0; i < c->sensors; ++i) {
            sim::Ds18b20Setup s;
            s.rom = sim::rom_from_seed(std::uint64_t(i) + 1);
            s.temperature = sim::TemperatureProfile::constant(celsius(i));
            sensors.push_back(s);
        }
        // Start-up with 64 devices searches the line twice and sets 64
        // resolutions: about 3.5 s. Passes are measured for 2 s after it,
        // then a rescan (as long again), then 2 s again.
        constexpr Time kMeasure = 4 * kSecond, kRescan = 6 * kSecond, kAfterRescan = 10 * kSecond,
                       kEnd = 12 * kSecond;
        runner::RunOptions o = test::fast_run(kEnd);
        o.board.sensors = sensors;
        runner::Node node(o);
        watch_passes(node);
        static std::string at_start, after_rescan;
        node.at(kRescan - kMs, [&node] {
            at_start = check_image(node, sensors);
            FIRMWARE(node, init_sens) = 1;
        });
        node.at(kEnd - kMs, [&node] { after_rescan = check_image(node, sensors); });
        test::on_end(node, [kMeasure, kRescan, kAfterRescan, kEnd](int, const sim::HaltInfo *halt) {
            EXPECT_EQ(halt, nullptr);
            EXPECT_EQ(at_start, "") << c->name << " after start-up:" << at_start;
            EXPECT_EQ(after_rescan, "") << c->name << " after a rescan:" << after_rescan;
            // 30 sensors: a 94 ms conversion and 30 reads of about 10 ms; a
            // device left at 12 bits would make it 750 ms and more.
            const double before = mean_pass_ms(kMeasure, kRescan), after = mean_pass_ms(kAfterRescan, kEnd);
            EXPECT_LT(before, 500.0) << c->name << ": mean pass after start-up";
            EXPECT_LT(after, 500.0) << c->name << ": mean pass after the rescan";
        });
        node.boot();
    });
}

INSTANTIATE_TEST_SUITE_P(LineOf, SensorCount, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CountCase> &i) { return std::string(i.param.name); });

} // namespace
