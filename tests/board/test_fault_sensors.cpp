// Fault campaign on the 1-Wire line while a master polls the slave port back
// to back: a sensor unplugged, a sensor returning corrupted scratchpads, a
// conversion that never ends, the line held low in the middle of a pass.
// Four sensors at distinct constant temperatures, one of them at fault for a
// window of time. The node must answer every request within the master's
// response time-out (100 ms, well inside one watchdog period) and lose no
// acknowledged write; every other sensor's reading must stay right, and the
// faulty sensor's must come back once the fault is over. The line held low
// is the one fault no sensor can be read through: while it lasts every read
// slot answers 0 (see the line-held-low test of the sensor tests); the
// readings must be right again within two passes of its end. One case
// unplugs a sensor while a second master sends bursts of the largest
// requests the map answers between the polls: on the images their handlers
// run long inside the node's 1-Wire pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "board_harness.h"
#include "fault_master.h"
#include "firmware_access.h"
#include "largest_requests.h"
#include "main.h"
#include "modbus_core.h"
#include "sim/devices/sim_onewire_line.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;
using sim::Time;
using test::FaultMaster;

namespace {

constexpr Time kEnd = 5 * kSecond;
const double kCelsius[4] = {21.5, -3.0, 30.5, 12.0};

// What shows that the fault took hold.
enum class Evidence {
    None,     // too short to meet a read of the sensor
    Lost,     // the sensor's connected bit drops
    LongPass, // a pass waits on the line far beyond its usual length
    Zeros,    // every reading 0.0 (read slots answering 0)
};

struct SensorFaultCase {
    const char *name;
    std::size_t sensor;                   // the one at fault, in board order
    std::vector<sim::TimeWindow> plugged; // empty: always
    std::vector<sim::Ds18b20Fault> faults;
    bool line_unreadable;                 // no sensor can be read while the fault lasts
    sim::TimeWindow window;               // when the fault lasts
    Evidence evidence;
    bool largest = false;                 // a second master's bursts of the largest requests between the polls
};
void PrintTo(const SensorFaultCase &c, std::ostream *os) { *os << c.name; }

using Kind = sim::Ds18b20FaultKind;
const SensorFaultCase kCases[] = {
    {"Unplugged", 1, {{0, 2 * kSecond}, {3 * kSecond, sim::kNever}}, {}, false, {2 * kSecond, 3 * kSecond},
     Evidence::Lost},
    {"UnpluggedForFiftyMilliseconds", 2, {{0, 2 * kSecond}, {2050 * kMs, sim::kNever}}, {}, false,
     {2 * kSecond, 2050 * kMs}, Evidence::None},
    {"CorruptedScratchpads", 0, {}, {{Kind::Crc, {2 * kSecond, 3 * kSecond}}}, false, {2 * kSecond, 3 * kSecond},
     Evidence::Lost},
    {"ConversionThatNeverEnds", 3, {}, {{Kind::EndlessConversion, {2 * kSecond, 3 * kSecond}}}, false,
     {2 * kSecond, 3 * kSecond}, Evidence::LongPass},
    {"LineHeldLowForTwoMilliseconds", 1, {}, {{Kind::HoldLow, {2003 * kMs, 2005 * kMs}}}, true,
     {2003 * kMs, 2005 * kMs}, Evidence::None},
    {"LineHeldLowForAThirdOfASecondWhileConverting", 2, {}, {{Kind::HoldLow, {2030 * kMs, 2330 * kMs}}}, true,
     {2030 * kMs, 2330 * kMs}, Evidence::LongPass},
    {"LineHeldLowForASecond", 0, {}, {{Kind::HoldLow, {2 * kSecond, 3 * kSecond}}}, true, {2 * kSecond, 3 * kSecond},
     Evidence::Zeros},
    {"UnpluggedUnderTheLargestRequests", 1, {{0, 2 * kSecond}, {3 * kSecond, sim::kNever}}, {}, false,
     {2 * kSecond, 3 * kSecond}, Evidence::Lost, true},
};

std::int16_t tenths(double celsius) { return static_cast<std::int16_t>(std::lround(celsius * 10.0)); }

struct Sample {
    Time t;
    std::uint32_t pass;
    std::int16_t reading[4];
    bool connected[4];
};

class SensorFaults : public ::testing::TestWithParam<SensorFaultCase> {};

TEST_P(SensorFaults, NodeAnswersThroughoutAndEveryOtherReadingStaysRight)
{
    static const SensorFaultCase *c;
    c = &GetParam();
    test::in_fresh_boot([] {
        runner::RunOptions o = test::fast_run(kEnd + kSecond);
        for (int i = 0; i < 4; ++i) {
            sim::Ds18b20Setup s;
            s.rom = sim::rom_from_seed(std::uint64_t(i) + 1);
            s.temperature = sim::TemperatureProfile::constant(kCelsius[i]);
            o.board.sensors.push_back(s);
        }
        auto &faulty = o.board.sensors[c->sensor];
        if (!c->plugged.empty()) faulty.plugged = c->plugged;
        faulty.faults = c->faults;
        static std::array<sim::RomCode, 4> roms;
        for (int i = 0; i < 4; ++i) roms[std::size_t(i)] = o.board.sensors[std::size_t(i)].rom;

        runner::Node node(o);
        static FaultMaster *master;
        static bool done;
        master = new FaultMaster(node, 7u);
        master->on_done = [&node] {
            done = true;
            node.finish(0);
        };
        std::vector<test::LineFault> bursts;
        if (c->largest) {
            runner::Node *n = &node;
            for (int i = 0; i < 40; ++i)
                bursts.push_back(test::largest_requests(
                    [n]() -> const MB_DataStructureTypeDef & { return FIRMWARE(*n, MB_DATA); }, false));
        }
        master->run(kSecond, bursts, 2, kEnd);

        // What a master reading the temperatures would find, every 5 ms.
        static std::vector<Sample> samples;
        static sim::Timer *look;
        look = new sim::Timer(node.board().events(), [&node] {
            Sample s{};
            s.t = node.board().now();
            s.pass = FIRMWARE(node, main_loop_passes);
            const MB_DataStructureTypeDef &data = FIRMWARE(node, MB_DATA);
            for (int i = 0; i < 4; ++i) {
                const int k = test::firmware_sensor_index(node, roms[std::size_t(i)]);
                s.reading[i] = k < 0 ? INT16_MIN : static_cast<std::int16_t>(data.InRegs.sens_Temp[k]);
                s.connected[i] = k >= 0 && ((data.Coils.status_tSens[k / 16].all >> (k % 16)) & 1u);
            }
            samples.push_back(s);
            if (s.t + 5 * kMs <= kEnd) look->at(s.t + 5 * kMs);
        });
        look->at(1500 * kMs);

        test::on_end(node, [](int, const sim::HaltInfo *halt) {
            EXPECT_EQ(halt, nullptr);
            const test::CampaignStats &st = master->stats();
            EXPECT_TRUE(done) << "the master polled to the end";
            EXPECT_TRUE(st.clean());
            for (const std::string &p : st.problems) ADD_FAILURE() << p;
            EXPECT_EQ(st.retries, 0u) << "every request answered within the response time-out";

            // Two passes after the fault's end the line is read right again.
            std::uint32_t pass_at_end = 0;
            for (const Sample &s : samples)
                if (s.t < c->window.to) pass_at_end = s.pass;
            unsigned wrong = 0, faulty_back = 0, looks = 0;
            bool lost = false, zeros = false;
            Time longest_pass = 0, pass_began = samples.front().t;
            for (std::size_t k = 0; k < samples.size(); ++k) {
                const Sample &s = samples[k];
                if (k && s.pass != samples[k - 1].pass) {
                    longest_pass = std::max(longest_pass, s.t - pass_began);
                    pass_began = s.t;
                }
                const bool during = s.t >= c->window.from && s.pass <= pass_at_end + 2;
                if (during) {
                    lost |= !s.connected[c->sensor];
                    zeros |= s.reading[0] == 0 && s.reading[1] == 0 && s.reading[3] == 0;
                }
                for (std::size_t i = 0; i < 4; ++i) {
                    const bool at_fault = i == c->sensor || c->line_unreadable;
                    if (at_fault && during) continue;
                    ++looks;
                    faulty_back += i == c->sensor && s.t > c->window.to;
                    if (s.reading[i] != tenths(kCelsius[i]) || !s.connected[i]) {
                        if (++wrong < 5)
                            ADD_FAILURE() << "sensor " << i << " at " << sim::to_seconds(s.t) << " s (pass " << s.pass
                                          << "): reading " << s.reading[i] << ", connected " << s.connected[i];
                    }
                }
            }
            EXPECT_EQ(wrong, 0u) << "readings of the sensors not at fault, and of the faulty one two passes after";
            EXPECT_GT(faulty_back, 100u) << "the faulty sensor read right again after the fault";
            switch (c->evidence) {
            case Evidence::Lost: EXPECT_TRUE(lost) << "the fault showed: the sensor was lost"; break;
            case Evidence::Zeros: EXPECT_TRUE(zeros) << "the fault showed: every reading 0.0"; break;
            case Evidence::LongPass: EXPECT_GT(longest_pass, 300 * kMs) << "the fault showed: a pass waited on the line"; break;
            case Evidence::None: break;
            }
            std::printf("[campaign] sensor fault %s: %zu looks at the image, %u readings checked, %lu requests "
                        "answered, %lu acknowledged writes\n",
                        c->name, samples.size(), looks, st.answered, st.acknowledged_writes);
        });
        node.boot();
    });
}

INSTANTIATE_TEST_SUITE_P(Campaign, SensorFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SensorFaultCase> &i) { return std::string(i.param.name); });

} // namespace
