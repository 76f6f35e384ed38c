// The node with DS18B20s on its 1-Wire line, booted on the simulated board:
// the firmware's own slots against the device models, from the start-up
// search to the readings, connection bits, relay bits and commands that a
// master sees. Every pass is recorded as the master would find it: its
// readings, and the relay bits that the next pass computes from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "board_harness.h"
#include "dallas.h"
#include "firmware_access.h"
#include "frames.h"
#include "main.h"
#include "modbus_core.h"
#include "sensor_table.h"
#include "sim/models/sim_gpio.h"
#include "sim/devices/sim_onewire_line.h"
#include "sim/serial/sim_serial.h"

using namespace vn;
using sim::kMs;
using sim::kSecond;
using sim::Time;
using Bytes = std::vector<std::uint8_t>;

namespace {

// ---------------------------------------------------------------- sensors

sim::Ds18b20Setup sensor(double celsius, std::uint64_t seed)
{
    sim::Ds18b20Setup s;
    s.rom = sim::rom_from_seed(seed);
    s.temperature = sim::TemperatureProfile::constant(celsius);
    return s;
}

// Bit n (1..64, bus order) of a code.
int rom_bit(const sim::RomCode &rom, int n) { return (rom[std::size_t(n - 1) / 8] >> ((n - 1) % 8)) & 1; }

// The code with bit n flipped and its CRC made right again.
sim::RomCode flip_bit(sim::RomCode rom, int n)
{
    rom[std::size_t(n - 1) / 8] ^= static_cast<std::uint8_t>(1u << ((n - 1) % 8));
    rom[7] = sim::dallas_crc8(rom.data(), 7);
    return rom;
}

// The order in which a search finds codes: bit by bit in bus order, 0 first.
bool found_before(const sim::RomCode &a, const sim::RomCode &b)
{
    for (int n = 1; n <= 64; ++n)
        if (rom_bit(a, n) != rom_bit(b, n)) return rom_bit(a, n) == 0;
    return false;
}

// The input register of a reading: tenths of a degree, two's complement.
std::int16_t tenths(double celsius) { return static_cast<std::int16_t>(std::lround(celsius * 10.0)); }
std::int16_t reg(std::uint16_t v) { return static_cast<std::int16_t>(v); }

runner::RunOptions run_with(Time until, std::vector<sim::Ds18b20Setup> sensors)
{
    runner::RunOptions o = test::fast_run(until);
    o.board.sensors = std::move(sensors);
    return o;
}

// ---------------------------------------------------------------- passes

struct Pass {
    std::uint32_t number = 0;
    Time seen = 0; // within a millisecond of the pass's end
    // 20 ms into the next pass, during its conversion: this pass's readings
    // in the image, and the relay bits the next pass computed from them.
    MB_DataStructureTypeDef image{};
    std::array<DALLAS_SensorHandleTypeDef, SENSOR_TABLE_SIZE> sensors{};
};

std::vector<Pass> g_passes; // one boot per process

// Records every pass that ends from `from` to `to` (each pass must wait at
// least 20 ms for its conversion: a sensor is on the line).
void record_passes(runner::Node &node, Time from, Time to)
{
    auto step = std::make_shared<std::function<void(Time)>>();
    auto last = std::make_shared<std::uint32_t>(0);
    *step = [&node, step, last, to](Time t) {
        const std::uint32_t n = FIRMWARE(node, main_loop_passes);
        if (n != *last) {
            *last = n;
            node.at(t + 20 * kMs, [&node, n, t] {
                Pass p;
                p.number = n;
                p.seen = t;
                p.image = FIRMWARE(node, MB_DATA);
                p.sensors = FIRMWARE_COPY(node, sens);
                g_passes.push_back(p);
            });
        }
        if (t + kMs <= to) node.at(t + kMs, [step, t] { (*step)(t + kMs); });
    };
    node.at(from, [step, from] { (*step)(from); });
}

bool connected_bit(const MB_DataStructureTypeDef &m, int i) { return (m.Coils.status_tSens[i / 16].all >> (i % 16)) & 1u; }

unsigned conflicts(runner::Node &node) { return node.node_board().onewire().bus_conflicts(); }

// ---------------------------------------------------------------- search

struct SearchCase {
    const char *what;
    std::vector<sim::Ds18b20Setup> sensors;
    Time until;
};

// Sensors at distinct constant temperatures, -10.5 C upwards in 1.5 C steps.
std::vector<sim::Ds18b20Setup> spread(int n)
{
    std::vector<sim::Ds18b20Setup> out;
    for (int i = 0; i < n; ++i) out.push_back(sensor(-10.5 + 1.5 * i, std::uint64_t(i) + 1));
    return out;
}

std::vector<sim::Ds18b20Setup> two_differing_at(int bit)
{
    // The one with 1 at the bit comes first on the board, last in the search.
    sim::Ds18b20Setup a = sensor(21.5, 11), b = sensor(-3.0, 11);
    if (rom_bit(a.rom, bit) == 0) a.rom = flip_bit(a.rom, bit);
    b.rom = flip_bit(a.rom, bit);
    return {a, b};
}

void check_search(runner::Node &node, const SearchCase &c)
{
    const MB_DataStructureTypeDef &data = FIRMWARE(node, MB_DATA);
    const auto handles = FIRMWARE_COPY(node, sens);
    const int n = static_cast<int>(c.sensors.size());
    std::vector<sim::RomCode> order;
    for (const auto &s : c.sensors) order.push_back(s.rom);
    std::sort(order.begin(), order.end(), found_before);

    // The node serves the first 30 in search order and lists only those.
    const int listed = std::min(n, 30), handled = std::min(n, 30);
    EXPECT_EQ(FIRMWARE_COPY(node, OW).RomCnt, listed);
    EXPECT_EQ(data.InRegs.num_Tsens, handled);
    for (int row = 0; row < 32; ++row) {
        const std::uint8_t *got = data.InRegs.ID.DevAddr[row];
        if (row < listed) EXPECT_TRUE(std::equal(order[std::size_t(row)].begin(), order[std::size_t(row)].end(), got)) << "row " << row;
        else EXPECT_TRUE(std::all_of(got, got + 8, [](std::uint8_t b) { return b == 0; })) << "row " << row;
    }
    for (const auto &s : c.sensors) {
        const int i = test::firmware_sensor_index(node, s.rom);
        if (i < 0 || i >= handled) continue;
        SCOPED_TRACE("sensor " + sim::rom_to_string(s.rom));
        EXPECT_EQ(reg(data.InRegs.sens_Temp[i]), tenths(s.temperature.at(0)));
        EXPECT_TRUE(handles[std::size_t(i)].isInitialized);
        EXPECT_TRUE(connected_bit(data, i));
    }
    for (int i = handled; i < 32; ++i) EXPECT_EQ(data.InRegs.sens_Temp[i], 0u) << "register " << i;
}

TEST(OneWireSensors, SearchFindsEverySensorInBusOrderAndReadsIt)
{
    const SearchCase cases[] = {
        {"an empty bus", {}, 1 * kSecond},
        {"one sensor", spread(1), 1500 * kMs},
        {"two codes first differing at bit 9", two_differing_at(9), 1500 * kMs},
        {"two codes first differing at bit 56", two_differing_at(56), 1500 * kMs},
        {"thirty sensors", spread(30), 2600 * kMs},
        {"thirty-three: the node lists and reads the first 30", spread(33), 3300 * kMs},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.what);
        test::in_fresh_boot([&c] {
            runner::Node node(run_with(c.until, c.sensors));
            test::on_end(node, [&c, &node](int code, const sim::HaltInfo *halt) {
                EXPECT_EQ(code, 0);
                EXPECT_EQ(halt, nullptr);
                EXPECT_GE(FIRMWARE(node, main_loop_passes), 1u);
                check_search(node, c);
                EXPECT_EQ(conflicts(node), 0u) << "the pin never drives high against a device";
                // Provisioning writes 9 bits to every sensor's EEPROM, those beyond the 30 served
                // included: they convert with the others and a pass waits for the slowest.
                for (const auto *s : node.node_board().sensors()) EXPECT_EQ(s->device().resolution_bits(), 9);
            });
            node.boot();
        });
    }
}

// ---------------------------------------------------------------- unplugged

TEST(OneWireSensors, UnpluggedSensorIsLostEveryPassThenAnswersAgainWhenPluggedBack)
{
    test::in_fresh_boot([] {
        auto sensors = std::vector<sim::Ds18b20Setup>{sensor(21.5, 1), sensor(22.0, 2), sensor(22.5, 3)};
        sensors[1].plugged = {{0, 2500 * kMs}, {3500 * kMs, sim::kNever}};
        const sim::RomCode away = sensors[1].rom;
        runner::Node node(run_with(4500 * kMs, sensors));
        record_passes(node, 1 * kSecond, 4400 * kMs);
        test::on_end(node, [&node, away](int, const sim::HaltInfo *) {
            const int b = test::firmware_sensor_index(node, away);
            ASSERT_GE(b, 0);
            ASSERT_GE(g_passes.size(), 15u);
            unsigned lost_passes = 0;
            bool was_lost = false;
            for (std::size_t k = 0; k < g_passes.size(); ++k) {
                const Pass &p = g_passes[k];
                const auto &s = p.sensors[std::size_t(b)];
                const double t = sim::to_seconds(p.seen);
                SCOPED_TRACE("pass " + std::to_string(p.number) + " ending at " + std::to_string(t));
                if (k > 0) { // counted at the start of a pass that found the sensor lost
                    EXPECT_EQ(s.lost_cnt, g_passes[k - 1].sensors[std::size_t(b)].lost_cnt + (was_lost ? 1u : 0u));
                }
                was_lost = s.isLost;
                lost_passes += s.isLost;
                const std::int16_t reading = reg(p.image.InRegs.sens_Temp[b]);
                EXPECT_NE(s.isLost, s.isConnected);
                EXPECT_EQ(connected_bit(p.image, b), bool(s.isConnected));
                if (s.isLost) EXPECT_EQ(reading, 0) << "a lost sensor reads 0.0";
                else if (t > 3.5) EXPECT_TRUE(reading == 220 || reading == 850) << "or once the power-on value";
                else EXPECT_EQ(reading, 220);
                if (t > 2.6 && t < 3.5) {
                    EXPECT_TRUE(s.isLost);
                }
                if (t < 2.5 || t > 3.8) {
                    EXPECT_TRUE(s.isConnected);
                    EXPECT_EQ(reading, 220);
                }
                for (int other = 0; other < 3; ++other)
                    if (other != b) {
                        EXPECT_TRUE(p.sensors[std::size_t(other)].isConnected);
                    }
            }
            const auto end = FIRMWARE_COPY(node, sens)[std::size_t(b)];
            EXPECT_GE(lost_passes, 5u);
            EXPECT_EQ(end.lost_cnt, lost_passes) << "one count per pass that began with the sensor lost";
            EXPECT_EQ(end.f.disconnect_cnt, 1u) << "the loss is counted once";
            EXPECT_TRUE(end.isConnected);
            EXPECT_FALSE(end.isLost);
        });
        node.boot();
    });
}

// ---------------------------------------------------------------- faults

TEST(OneWireSensors, ConversionThatNeverEndsIsGivenUpAfter750msAndTheLastReadingStays)
{
    test::in_fresh_boot([] {
        auto sensors = std::vector<sim::Ds18b20Setup>{sensor(25.0, 1), sensor(0, 2)};
        sensors[1].temperature = sim::TemperatureProfile::ramp(10.0, 30.0, 0, 10 * kSecond);
        sensors[1].faults.push_back({sim::Ds18b20FaultKind::EndlessConversion, {2 * kSecond, sim::kNever}, 0});
        const sim::RomCode steady = sensors[0].rom, stuck = sensors[1].rom;
        runner::Node node(run_with(5 * kSecond, sensors));
        record_passes(node, 1 * kSecond, 4900 * kMs);
        test::on_end(node, [&node, steady, stuck](int, const sim::HaltInfo *) {
            const int a = test::firmware_sensor_index(node, steady), b = test::firmware_sensor_index(node, stuck);
            ASSERT_TRUE(a >= 0 && b >= 0);
            int bounded = 0;
            std::uint16_t last_fresh = 0;
            for (std::size_t k = 1; k < g_passes.size(); ++k) {
                const Pass &p = g_passes[k], &before = g_passes[k - 1];
                const double t = sim::to_seconds(p.seen), length_ms = double(p.seen - before.seen) / kMs;
                SCOPED_TRACE("pass ending at " + std::to_string(t));
                EXPECT_EQ(reg(p.image.InRegs.sens_Temp[a]), 250) << "the other sensor's conversion ends";
                EXPECT_TRUE(p.sensors[std::size_t(b)].isConnected) << "a converting sensor still answers";
                if (length_ms > 700) {
                    ++bounded;
                    EXPECT_GE(length_ms, 750.0);
                    EXPECT_LT(length_ms, 800.0) << "the wait gives up after 750 ms";
                    EXPECT_EQ(p.image.InRegs.sens_Temp[b], last_fresh) << "the reading before the fault stays";
                } else {
                    EXPECT_EQ(bounded, 0) << "every conversion from the fault on is given up";
                    EXPECT_NEAR(reg(p.image.InRegs.sens_Temp[b]) / 10.0, 10.0 + 2.0 * t, 0.5);
                    last_fresh = p.image.InRegs.sens_Temp[b];
                }
            }
            EXPECT_GE(bounded, 3);
        });
        node.boot();
    });
}

TEST(OneWireSensors, LineHeldLowReadsZerosThatPassTheCrcUntilItIsReleased)
{
    test::in_fresh_boot([] {
        auto sensors = std::vector<sim::Ds18b20Setup>{sensor(21.5, 1), sensor(-5.5, 2)};
        sensors[0].faults.push_back({sim::Ds18b20FaultKind::HoldLow, {2 * kSecond, 3500 * kMs}, 0});
        const sim::RomCode holder = sensors[0].rom;
        runner::Node node(run_with(4500 * kMs, sensors));
        record_passes(node, 1 * kSecond, 4400 * kMs);
        test::on_end(node, [&node, holder](int, const sim::HaltInfo *) {
            const int h = test::firmware_sensor_index(node, holder);
            ASSERT_GE(h, 0);
            int held = 0;
            for (std::size_t k = 1; k < g_passes.size(); ++k) {
                const Pass &p = g_passes[k];
                const double t = sim::to_seconds(p.seen), length_ms = double(p.seen - g_passes[k - 1].seen) / kMs;
                SCOPED_TRACE("pass ending at " + std::to_string(t));
                if (length_ms > 700 && t < 3.5) {
                    // Read slots answer 0 to the wait's limit; nine zero bytes pass the CRC, so the
                    // sensors count as answering while their readings fail.
                    ++held;
                    for (int i = 0; i < 2; ++i) {
                        EXPECT_TRUE(p.sensors[std::size_t(i)].isConnected);
                        EXPECT_TRUE(connected_bit(p.image, i));
                        EXPECT_EQ(p.image.InRegs.sens_Temp[i], 0u);
                    }
                } else if (t > 3.7 || t < 2) {
                    EXPECT_EQ(reg(p.image.InRegs.sens_Temp[h]), 215);
                    EXPECT_EQ(reg(p.image.InRegs.sens_Temp[1 - h]), -55);
                    EXPECT_TRUE(connected_bit(p.image, 0) && connected_bit(p.image, 1));
                }
            }
            EXPECT_GE(held, 1);
            const auto handles = FIRMWARE_COPY(node, sens);
            for (std::size_t i = 0; i < 2; ++i) EXPECT_GE(handles[i].f.read_temperature_err_cnt, held);
            EXPECT_EQ(conflicts(node), 0u) << "the pin only drives low or lets go";
        });
        node.boot();
    });
}

// ---------------------------------------------------------------- the slave port

// Sends Modbus frames to the node's slave port and keeps its replies.
struct Master {
    sim::QueueEndpoint &q;
    void send(const Bytes &body, Time at) { q.send(test::rtu(body), at); }
};

TEST(OneWireSensors, ProvisioningDefaultsApplyAndRescanThroughTheSlavePort)
{
    test::in_fresh_boot([] {
        // 21.5 C against the default 20 +- 1: on. A fourth sensor joins at 2 s.
        auto sensors = std::vector<sim::Ds18b20Setup>{sensor(21.5, 1), sensor(21.5, 2), sensor(21.5, 3), sensor(18.0, 4)};
        sensors[3].plugged = {{2 * kSecond, sim::kNever}};
        runner::Node node(run_with(4 * kSecond, sensors));
        Master m{node.serial()};
        static MB_DataStructureTypeDef at_1500, at_2500;
        static std::array<DALLAS_SensorHandleTypeDef, 3> sens_1500, sens_2500;
        node.at(1500 * kMs, [&node] {
            at_1500 = FIRMWARE(node, MB_DATA);
            const auto handles = FIRMWARE_COPY(node, sens);
            std::copy(handles.begin(), handles.begin() + 3, sens_1500.begin());
        });
        m.send({3, 6, 0, 0, 0, 25}, 1500 * kMs);         // setpoint of sensor 1: 25
        m.send({3, 6, 0, 100, 0, 2}, 1550 * kMs);        // hysteresis of sensor 1: 2
        m.send({3, 5, 0x01, 0x80, 0xFF, 0}, 2000 * kMs); // coil 384: apply
        node.at(2500 * kMs, [&node] {
            at_2500 = FIRMWARE(node, MB_DATA);
            const auto handles = FIRMWARE_COPY(node, sens);
            std::copy(handles.begin(), handles.begin() + 3, sens_2500.begin());
        });
        m.send({3, 5, 0x01, 0x81, 0xFF, 0}, 2500 * kMs); // coil 385: rescan
        test::on_end(node, [&node](int, const sim::HaltInfo *) {
            // Start-up: three found, defaults everywhere, the relay bits from 21.5 C.
            EXPECT_EQ(at_1500.InRegs.num_Tsens, 3u);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(at_1500.HoldRegs.set_Temp[i], 20u);
                EXPECT_EQ(at_1500.HoldRegs.set_hyst[i], 1u);
                EXPECT_EQ(sens_1500[std::size_t(i)].set_temp, 20.0f);
                EXPECT_EQ(sens_1500[std::size_t(i)].hyst, 1u);
                EXPECT_EQ(sens_1500[std::size_t(i)].Init.Resolution, 0x1Fu);
            }
            EXPECT_EQ(at_1500.HoldRegs.set_Temp[3], 0u);
            EXPECT_EQ(at_1500.Coils.relay_struct_on.all, 0x7u);
            EXPECT_EQ(at_1500.Coils.relay_struct_off.all, 0x0u);
            // Applied: sensor 1 at 25 +- 2, so 21.5 C is below its band.
            EXPECT_EQ(at_2500.Coils.init_param, 0u);
            EXPECT_EQ(sens_2500[0].set_temp, 25.0f);
            EXPECT_EQ(sens_2500[0].hyst, 2u);
            EXPECT_EQ(sens_2500[1].set_temp, 20.0f);
            EXPECT_EQ(at_2500.Coils.relay_struct_on.all, 0x6u);
            EXPECT_EQ(at_2500.Coils.relay_struct_off.all, 0x1u);
            EXPECT_EQ(at_2500.InRegs.num_Tsens, 3u) << "nothing rescans on its own";
            // Rescanned (the pass under way converts for 750 ms: the new sensor's factory 12 bits):
            // four found, every setpoint back to its default, the coil taken.
            const MB_DataStructureTypeDef &data = FIRMWARE(node, MB_DATA);
            const auto handles = FIRMWARE_COPY(node, sens);
            EXPECT_EQ(data.Coils.init_Tsens, 0u);
            EXPECT_EQ(data.InRegs.num_Tsens, 4u);
            for (std::size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(data.HoldRegs.set_Temp[i], 20u);
                EXPECT_EQ(data.HoldRegs.set_hyst[i], 1u);
                EXPECT_EQ(handles[i].set_temp, 20.0f);
            }
            const int cold = test::firmware_sensor_index(node, sim::rom_from_seed(4));
            ASSERT_GE(cold, 0);
            EXPECT_EQ(reg(data.InRegs.sens_Temp[cold]), 180);
            EXPECT_EQ(data.Coils.relay_struct_off.all, 1u << cold) << "18.0 C is below 20 - 1";
        });
        node.boot();
    });
}

TEST(OneWireSensors, Pa10FollowsCoil20WithinOnePass)
{
    test::in_fresh_boot([] {
        runner::Node node(run_with(3 * kSecond, spread(3)));
        Master m{node.serial()};
        static std::vector<std::pair<Time, int>> pa10;
        node.chip().port('A').add_listener(10, [](Time t, int level) {
            if (t > kSecond) pa10.emplace_back(t, level); // after the pin map's start-up level
        });
        record_passes(node, 1 * kSecond, 2900 * kMs);
        m.send({3, 5, 0, 20, 0xFF, 0}, 1500 * kMs); // coil 20 on
        m.send({3, 5, 0, 20, 0, 0}, 2200 * kMs);    // and off
        test::on_end(node, [](int, const sim::HaltInfo *) {
            ASSERT_EQ(pa10.size(), 2u);
            // The request takes about 1 ms on the line; a pass is about 125 ms.
            Time longest = 0;
            for (std::size_t k = 1; k < g_passes.size(); ++k) longest = std::max(longest, g_passes[k].seen - g_passes[k - 1].seen);
            EXPECT_LT(longest, 150 * kMs);
            EXPECT_EQ(pa10[0].second, 1);
            EXPECT_GT(pa10[0].first, 1500 * kMs);
            EXPECT_LT(pa10[0].first, 1500 * kMs + longest + 2 * kMs);
            EXPECT_EQ(pa10[1].second, 0);
            EXPECT_GT(pa10[1].first, 2200 * kMs);
            EXPECT_LT(pa10[1].first, 2200 * kMs + longest + 2 * kMs);
        });
        node.boot();
    });
}

// ---------------------------------------------------------------- a ramp

TEST(OneWireSensors, ReadingsFollowARampWithinAPassAndTheRelayBitsFollowTheReadings)
{
    test::in_fresh_boot([] {
        auto sensors = std::vector<sim::Ds18b20Setup>{sensor(0, 1)};
        // 17 C to 23 C over three seconds: through 20 +- 1 in both directions of the band.
        sensors[0].temperature = sim::TemperatureProfile::ramp(17.0, 23.0, 1500 * kMs, 4500 * kMs);
        runner::Node node(run_with(5 * kSecond, sensors));
        record_passes(node, 500 * kMs, 4900 * kMs);
        test::on_end(node, [&node](int, const sim::HaltInfo *) {
            const auto &profile = node.node_board().sensors()[0]->device().setup().temperature;
            ASSERT_GE(g_passes.size(), 30u);
            ASSERT_EQ(g_passes[0].number, 1u) << "every pass recorded from the first";
            bool on = false, off = false;
            int ons = 0, offs = 0;
            for (std::size_t k = 0; k < g_passes.size(); ++k) {
                const Pass &p = g_passes[k];
                SCOPED_TRACE("pass ending at " + std::to_string(sim::to_seconds(p.seen)));
                // The conversion ended inside the pass; 9 bits round to 0.5 C.
                const double reading = reg(p.image.InRegs.sens_Temp[0]) / 10.0;
                if (k > 0) {
                    EXPECT_GE(reading, profile.at(g_passes[k - 1].seen) - 0.25);
                }
                EXPECT_LE(reading, profile.at(p.seen) + 0.25);
                // The hysteresis, from this reading, as the next pass computed it.
                if (reading < 19.0) off = true, on = false;
                else if (reading > 21.0) off = false, on = true;
                else if (reading == 20.0) off = on = false;
                EXPECT_EQ(p.image.Coils.relay_struct_off.all & 1u, off ? 1u : 0u);
                EXPECT_EQ(p.image.Coils.relay_struct_on.all & 1u, on ? 1u : 0u);
                ons += on;
                offs += off;
            }
            EXPECT_GT(ons, 0);
            EXPECT_GT(offs, 0);
        });
        node.boot();
    });
}

} // namespace
