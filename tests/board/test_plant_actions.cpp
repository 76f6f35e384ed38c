// The plant changed while the node runs, as the front panel changes it: each
// action is applied between the simulation's events (Node::apply) and the
// node must report its effect over Modbus, as a master polling it sees it;
// a reset or a power cycle starts the firmware again with its serial link
// still in place, keeping the backup domain unless the battery is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board_harness.h"
#include "frames.h"
#include "replies.h"
#include "sim/devices/sim_onewire_line.h"
#include "tools/runner/plant.h"

using namespace vn;
using runner::PlantAction;
using sim::kMs;
using sim::kSecond;
using sim::Time;
using K = PlantAction::Kind;

namespace {

constexpr Time kAct = 1500 * kMs;  // the action, once the node reads its sensors
constexpr Time kRead = 3 * kSecond; // the master's poll, well after the next passes
const double kCelsius[3] = {18.5, 21.0, 24.5};

// A node for a quiet fast run until `until`, three sensors on its line at
// kCelsius (the run ends the process that makes it).
runner::Node *node_with_three_sensors(Time until)
{
    std::vector<sim::Ds18b20Setup> sensors;
    for (int i = 0; i < 3; ++i) {
        sim::Ds18b20Setup s;
        s.rom = sim::rom_from_seed(static_cast<std::uint64_t>(40 + i));
        s.temperature = sim::TemperatureProfile::constant(kCelsius[i]);
        sensors.push_back(s);
    }
    runner::RunOptions o = test::fast_run(until);
    o.board.sensors = sensors;
    return new runner::Node(o);
}

PlantAction action(K kind, int entry = 0, double value = 0, bool flag = false, std::string fault = {},
                   unsigned count = 0)
{
    PlantAction a;
    a.kind = kind;
    a.entry = entry;
    a.value = value;
    a.flag = flag;
    a.fault = std::move(fault);
    a.count = count;
    return a;
}

// What a master reads of each board entry at kRead: the temperature
// register (tenths of a degree) and the connected coil of its node index.
struct Seen {
    int index = 0; // node index; 0: not listed
    int tenths = 0;
    int connected = -1;
};

// What the master must read of a sensor: its temperature, connected; lost
// (connected 0, reading 0); or zeros, as every sensor reads while the line
// is held low (every read slot answers 0: an all-zero scratchpad passes its
// CRC, so the node cannot tell it from a reading).
struct Expect {
    enum Kind { Reads, Lost, Zeros } kind = Reads;
    int tenths = 0;
    Expect(int t) : tenths(t) {}
    Expect(Kind k) : kind(k) {}
};
constexpr Expect::Kind kLost = Expect::Lost;
constexpr Expect::Kind kZeros = Expect::Zeros;

struct SensorCase {
    const char *name;
    std::vector<PlantAction> actions; // at kAct, kAct + 100 ms, ...
    Expect expect[3];                 // per board entry
};
void PrintTo(const SensorCase &c, std::ostream *os) { *os << c.name; }

const SensorCase kSensorCases[] = {
    {"NothingChanged", {}, {185, 210, 245}},
    {"TemperatureHeld", {action(K::Temperature, 1, 31.5)}, {185, 315, 245}},
    {"BelowZero", {action(K::Temperature, 2, -10.5)}, {185, 210, -105}},
    {"Unplugged", {action(K::Plug, 0, 0, false)}, {kLost, 210, 245}},
    {"UnpluggedAndBack", {action(K::Plug, 0, 0, false), action(K::Plug, 0, 0, true)}, {185, 210, 245}},
    {"CrcFault", {action(K::SensorFault, 2, 0, false, "crc")}, {185, 210, kLost}},
    {"CrcFaultEnded", {action(K::SensorFault, 2, 0, false, "crc"), action(K::SensorFault, 2, 0, false, "none")},
     {185, 210, 245}},
    {"LineHeldLow", {action(K::SensorFault, 1, 0, false, "hold_low")}, {kZeros, kZeros, kZeros}},
    {"LineReleased", {action(K::SensorFault, 1, 0, false, "hold_low"), action(K::SensorFault, 1, 0, false, "none")},
     {185, 210, 245}},
};

class PlantSensorAction : public ::testing::TestWithParam<SensorCase> {};

TEST_P(PlantSensorAction, MasterReadsTheChange)
{
    static const SensorCase *c;
    c = &GetParam();
    test::in_fresh_boot([] {
        static runner::Node *node;
        node = node_with_three_sensors(kRead + 200 * kMs);
        Time t = kAct;
        for (const PlantAction &a : c->actions) {
            node->at(t, [a] { node->apply(a); });
            t += 100 * kMs;
        }
        // Input registers 0..2 and coils 128..130 (connected), one request each.
        node->serial().send(test::rtu({3, 4, 0, 0, 0, 3}), kRead);
        node->serial().send(test::rtu({3, 1, 0, 128, 0, 3}), kRead + 50 * kMs);
        static Seen seen[3];
        node->at(kRead - 10 * kMs, [] {
            const auto codes = node->firmware().data().sensor_codes();
            for (int k = 0; k < 3; ++k)
                for (std::size_t i = 0; i < codes.size(); ++i)
                    if (codes[i] == node->node_board().sensors()[std::size_t(k)]->device().setup().rom)
                        seen[k].index = int(i) + 1;
        });
        test::on_end(*node, [](int, const sim::HaltInfo *) {
            const auto r = test::replies(node->serial());
            ASSERT_EQ(r.size(), 2u);
            const auto regs = test::registers(r[0]);
            ASSERT_EQ(regs.size(), 3u);
            ASSERT_EQ(r[1].size(), 6u); // 03 01 01 bits CRC
            for (int k = 0; k < 3; ++k) {
                SCOPED_TRACE("board entry " + std::to_string(k));
                ASSERT_GE(seen[k].index, 1) << "every sensor stays listed (the node lists once, at start-up)";
                const int i = seen[k].index - 1;
                const int tenths = static_cast<std::int16_t>(regs[std::size_t(i)]);
                const int connected = (r[1][3] >> i) & 1;
                const Expect &e = c->expect[k];
                switch (e.kind) {
                case Expect::Reads:
                    EXPECT_EQ(tenths, e.tenths);
                    EXPECT_EQ(connected, 1);
                    break;
                case Expect::Lost:
                    EXPECT_EQ(connected, 0) << "lost";
                    EXPECT_EQ(tenths, 0) << "a lost sensor reads 0";
                    break;
                case Expect::Zeros: EXPECT_EQ(tenths, 0); break;
                }
            }
        });
        node->boot();
    });
}

INSTANTIATE_TEST_SUITE_P(Board, PlantSensorAction, ::testing::ValuesIn(kSensorCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Trouble on the line for the next N characters: the request they hit goes
// unanswered (lost characters) or is refused as damaged (noise), and the
// master's next request is answered as before.
struct LineCase {
    const char *name;
    const char *kind;
    unsigned count;
};
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

const LineCase kLineCases[] = {
    {"LostBytes", "lost_bytes", 3},
    {"Noise", "noise", 1},
    {"NoiseOnAWholeRequest", "noise", 8},
};

class PlantLineFault : public ::testing::TestWithParam<LineCase> {};

TEST_P(PlantLineFault, HitRequestUnansweredNextOneAnswered)
{
    static const LineCase *c;
    c = &GetParam();
    test::in_fresh_boot([] {
        static runner::Node *node;
        node = node_with_three_sensors(kRead + 400 * kMs);
        node->at(kAct, [] { node->apply(action(K::LineFault, 0, 0, false, c->kind, c->count)); });
        const auto request = test::rtu({3, 4, 0, 0, 0, 3});
        node->serial().send(request, kRead);
        node->serial().send(request, kRead + 200 * kMs);
        test::on_end(*node, [](int, const sim::HaltInfo *) {
            const auto r = test::replies(node->serial());
            ASSERT_EQ(r.size(), 1u) << "only the second request is answered";
            EXPECT_GE(node->serial().transmitted().front().when, kRead + 200 * kMs);
            EXPECT_EQ(test::registers(r[0]).size(), 3u);
            EXPECT_EQ(node->chip().serial(1).damage_left(), 0u);
        });
        node->boot();
    });
}

INSTANTIATE_TEST_SUITE_P(Board, PlantLineFault, ::testing::ValuesIn(kLineCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Reset and power cycles: the firmware starts again (its main loop counts
// passes from 0, its tick from 0), the same serial link answers afterwards,
// and the calendar survives unless the battery is gone.
struct RestartCase {
    const char *name;
    PlantAction what;
    bool calendar_kept;
};
void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

const RestartCase kRestartCases[] = {
    {"Reset", action(K::Reset), true},
    {"PowerWithBattery", action(K::Power, 0, 0, true), true},
    {"PowerWithoutBattery", action(K::Power, 0, 0, false), false},
};

constexpr Time kRestart = 2 * kSecond;

class PlantRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(PlantRestart, FirmwareStartsAgainOnTheSameLink)
{
    static const RestartCase *c;
    c = &GetParam();
    test::in_fresh_boot([] {
        static runner::Node *node;
        node = node_with_three_sensors(kRestart + 2 * kSecond);
        node->node_board().load(test::saved_backup_domain()); // 31 December 2024, 23:59:50
        static std::uint32_t passes_before, passes_after, tick_after;
        node->at(kRestart - kMs, [] { passes_before = node->firmware().main_loop_passes(); });
        node->at(kRestart, [] { node->apply(c->what); });
        node->at(kRestart + 100 * kMs, [] {
            passes_after = node->firmware().main_loop_passes();
            tick_after = node->firmware().tick();
        });
        // Calendar year (input register 1206) and the temperatures, after the restart.
        node->serial().send(test::rtu({3, 4, 0x04, 0xB6, 0, 1}), kRestart + 1500 * kMs);
        node->serial().send(test::rtu({3, 4, 0, 0, 0, 3}), kRestart + 1600 * kMs);
        test::on_end(*node, [](int code, const sim::HaltInfo *halt) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(halt, nullptr);
            EXPECT_EQ(node->restarts(), 1u);
            EXPECT_GT(passes_before, 5u);
            EXPECT_LT(passes_after, passes_before) << "the main loop counts again from its start";
            EXPECT_LT(tick_after, 200u) << "the tick starts again from 0";
            const auto r = test::replies(node->serial());
            ASSERT_EQ(r.size(), 2u) << "the link answers after the restart";
            const auto year = test::registers(r[0]);
            ASSERT_EQ(year.size(), 1u);
            if (c->calendar_kept) {
                EXPECT_EQ(year[0], 2024u) << "the backup domain kept the calendar (31 December 2024)";
            } else {
                EXPECT_EQ(year[0], 2000u) << "without the battery the calendar starts again";
            }
            const auto regs = test::registers(r[1]);
            ASSERT_EQ(regs.size(), 3u);
            std::vector<int> got;
            for (auto w : regs) got.push_back(static_cast<std::int16_t>(w));
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (std::vector<int>{185, 210, 245})) << "the sensors are found and read again";
        });
        node->boot();
    });
}

INSTANTIATE_TEST_SUITE_P(Board, PlantRestart, ::testing::ValuesIn(kRestartCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The reset comes wherever the firmware stands, an interrupt handler
// included: the node boots again with no exception left active, its tick
// counts (the SysTick interrupt is taken again) and its link answers.
TEST(PlantRestartInHandler, NodeBootsAgainWithItsInterrupts)
{
    test::in_fresh_boot([] {
        static runner::Node *node;
        node = node_with_three_sensors(kRestart + 2 * kSecond);
        static bool in_handler = false;
        static sim::Timer *probe;
        probe = new sim::Timer(node->board().events(), [] {
            if (node->board().cpu().in_handler()) {
                in_handler = true;
                node->apply(action(K::Reset)); // the host build's firmware is left here; an image stops soon
                return;
            }
            probe->at(node->board().now() + sim::kUs);
        });
        probe->at(kRestart);
        static std::uint32_t tick_late;
        node->at(kRestart + 1 * kSecond, [] { tick_late = node->firmware().tick(); });
        node->serial().send(test::rtu({3, 4, 0, 0, 0, 3}), kRestart + 1500 * kMs);
        test::on_end(*node, [](int code, const sim::HaltInfo *halt) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(halt, nullptr);
            EXPECT_TRUE(in_handler) << "the probe never met a handler";
            EXPECT_EQ(node->restarts(), 1u);
            EXPECT_GT(tick_late, 800u) << "the tick runs after the reset";
            EXPECT_LT(tick_late, 1100u);
            const auto r = test::replies(node->serial());
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(test::registers(r[0]).size(), 3u);
        });
        node->boot();
    });
}

} // namespace
