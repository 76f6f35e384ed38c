// A rescan that runs while a sensor fault is on, and the soak's account of
// it (tests/soak/rescan_watch.h). The node lists what its search finds and
// reads a sensor only once it has set it up: a rescan while a sensor is off
// the line leaves it out, one while the line is held low lists none, one
// while a scratchpad fails its CRC leaves that sensor not set up (it reads 0
// and not connected, however well it answers afterwards), each until the
// next rescan, which mends it. The soak must not count those readings as
// lost, and must still count every other reading, a sensor missing after a
// rescan clear of faults above all.
//
// Five sensors; the fault from 1 s to 3 s with a rescan asked for at 1.2 s;
// the node looked at 3 s after the fault's end (every pass has read every
// sensor several times by then), then a rescan clear of faults and a last
// look 3 s later.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../soak/rescan_watch.h"
#include "board_harness.h"
#include "firmware_access.h"
#include "main.h"
#include "modbus_core.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;
using sim::Time;
using test::RescanWatch;
using test::SensorFault;

// The rescans are the same source in the images; there the soak on the image
// meets them by the thousand, and a board run of these cases would cost ten
// times the host build's.
#ifndef VN_BOARD_IMAGE
namespace {

constexpr int kSensors = 5;
constexpr int kFaulty = 2;
constexpr Time kFaultFrom = 1 * kSecond, kFaultTo = 3 * kSecond;
constexpr Time kRescanInFault = 1200 * kMs;
constexpr Time kFirstLook = 6 * kSecond;  // also when the rescan clear of faults is asked for
constexpr Time kSecondLook = 9 * kSecond;

double celsius(int i) { return 18.0 + 0.5 * i; } // 9-bit steps: read exactly

struct Case {
    const char *name;
    std::optional<SensorFault> fault;
    unsigned listed;         // the sensor count after the rescan in the fault
    bool faulty_listed;      // the faulty sensor among them
    bool faulty_reads_right; // its reading right and connected
    bool others_promised;    // the other sensors' readings compared by the soak
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// What the node shows of sensor i now.
struct Seen {
    int k = -1;
    bool right = false;
};
Seen seen(runner::Node &node, int i, const sim::RomCode &rom)
{
    Seen s;
    s.k = test::firmware_sensor_index(node, rom);
    const MB_DataStructureTypeDef &data = FIRMWARE(node, MB_DATA);
    if (s.k < 0) return s;
    const bool connected = (data.Coils.status_tSens[s.k / 16].all >> (s.k % 16)) & 1u;
    s.right = connected && static_cast<std::int16_t>(data.InRegs.sens_Temp[s.k]) ==
                               static_cast<std::int16_t>(std::lround(celsius(i) * 10));
    return s;
}

class RescanInSensorFault : public ::testing::TestWithParam<Case> {};

TEST_P(RescanInSensorFault, ListedAsTheSearchFoundUntilTheNextRescan)
{
    static Case c;
    c = GetParam();
    test::in_fresh_boot([] {
        static std::vector<SensorFault> faults;
        faults.clear();
        if (c.fault) faults.push_back(*c.fault);
        static runner::RunOptions o = test::fast_run(kSecondLook + kSecond);
        o.board.sensors.clear();
        for (int i = 0; i < kSensors; ++i) {
            sim::Ds18b20Setup s;
            s.rom = sim::rom_from_seed(std::uint64_t(i) + 1);
            s.temperature = sim::TemperatureProfile::constant(celsius(i));
            if (c.fault && c.fault->sensor == i) {
                if (c.fault->unplugged)
                    s.plugged = {{0, kFaultFrom}, {kFaultTo, sim::kNever}};
                else
                    s.faults.push_back({c.fault->kind, {kFaultFrom, kFaultTo}});
            }
            o.board.sensors.push_back(s);
        }
        runner::Node node(o);
        static RescanWatch *watch;
        watch = new RescanWatch(faults, kSensors);
        static sim::Timer *sampler;
        sampler = new sim::Timer(node.board().events(), [&node] {
            const Time t = node.board().now();
            watch->sample(t, FIRMWARE(node, MB_DATA).Coils.init_Tsens != 0, FIRMWARE(node, main_loop_passes),
                          FIRMWARE_COPY(node, OW).RomCnt);
            sampler->at(t + RescanWatch::kEvery);
        });
        sampler->at(100 * kMs);
        auto rescan = [&node] { FIRMWARE(node, MB_DATA).Coils.init_Tsens = 1; };

        static std::vector<Seen> first, second;
        static std::vector<bool> first_promised, second_promised;
        static unsigned first_count, second_count;
        auto look = [&node](std::vector<Seen> &s, std::vector<bool> &promised, unsigned &count) {
            s.clear();
            promised.clear();
            for (int i = 0; i < kSensors; ++i) {
                s.push_back(seen(node, i, o.board.sensors[std::size_t(i)].rom));
                promised.push_back(watch->promised(i, s.back().k, node.board().now()));
            }
            count = FIRMWARE(node, MB_DATA).InRegs.num_Tsens;
        };
        node.at(kRescanInFault, rescan);
        node.at(kFirstLook, [look, rescan] {
            look(first, first_promised, first_count);
            rescan();
        });
        node.at(kSecondLook, [&node, look] {
            look(second, second_promised, second_count);
            node.finish(0);
        });
        test::on_end(node, [](int, const sim::HaltInfo *halt) {
            ASSERT_EQ(halt, nullptr);
            EXPECT_EQ(watch->rescans(), 2u) << "the rescans the watch saw";
            // After the rescan in the fault: the node's contract.
            EXPECT_EQ(first_count, c.listed);
            EXPECT_EQ(first[kFaulty].k >= 0, c.faulty_listed);
            EXPECT_EQ(first[kFaulty].right, c.faulty_reads_right);
            for (int i = 0; i < kSensors; ++i) {
                if (i == kFaulty) continue;
                // A listed sensor reads right whatever the rescan met.
                if (first[std::size_t(i)].k >= 0) {
                    EXPECT_TRUE(first[std::size_t(i)].right) << "sensor " << i;
                }
                EXPECT_EQ(first_promised[std::size_t(i)], c.others_promised) << "sensor " << i;
            }
            // The soak compares the faulty sensor only after a rescan clear of faults.
            EXPECT_EQ(first_promised[kFaulty], !c.fault.has_value());
            // After the rescan clear of faults: every sensor back, and compared.
            EXPECT_EQ(second_count, unsigned(kSensors));
            for (int i = 0; i < kSensors; ++i) {
                EXPECT_TRUE(second[std::size_t(i)].right) << "sensor " << i;
                EXPECT_TRUE(second_promised[std::size_t(i)]) << "sensor " << i;
            }
            // A sensor missing after that rescan would be counted lost.
            for (int i = 0; i < kSensors; ++i) EXPECT_TRUE(watch->promised(i, -1, kSecondLook)) << "sensor " << i;
        });
        node.boot();
    });
}

SensorFault fault(sim::Ds18b20FaultKind kind, bool unplugged = false)
{
    return {kFaulty, kind, unplugged, {kFaultFrom, kFaultTo}};
}

INSTANTIATE_TEST_SUITE_P(
    Soak, RescanInSensorFault,
    ::testing::Values(
        Case{"NoFault", std::nullopt, kSensors, true, true, true},
        Case{"Unplugged", fault(sim::Ds18b20FaultKind::Crc, true), kSensors - 1, false, false, true},
        Case{"CorruptedScratchpads", fault(sim::Ds18b20FaultKind::Crc), kSensors, true, false, true},
        Case{"LineHeldLow", fault(sim::Ds18b20FaultKind::HoldLow), 0, false, false, false}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
#endif
