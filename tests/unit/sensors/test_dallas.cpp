// The sensor handle layer on the simulated board with no thermometer on the
// line: bus start-up, refusals before any bus traffic, and the connection
// tracking of a read that nobody answers or that a held line garbles.
#include <gtest/gtest.h>

#include <cstdint>

#include "dallas.h"
#include "sensor_rig.h"

namespace {

using namespace sensors_test;

// A handle bound to a thermometer that has answered before.
DALLAS_SensorHandleTypeDef bound_handle(const std::uint8_t rom[8])
{
    DALLAS_SensorHandleTypeDef s{};
    s.hdallas = &hdallas;
    s.sensROM = rom_value(rom);
    s.isInitialized = 1;
    s.isConnected = 1;
    s.temperature = 21.5f;
    return s;
}

TEST(DallasBus, StartUpOnAnEmptyLineStartsTheClockBindsThePinAndFindsNothing)
{
    BusRig rig;
    std::memset(&DS, 0x5A, sizeof DS);
    EXPECT_EQ(Dallas_BusFirstInit(&rig.htim1), HAL_ERROR);
    EXPECT_EQ(hdallas.onewire, &OW);
    EXPECT_EQ(hdallas.ds_devices, &DS);
    EXPECT_EQ(OW.DataPin, GPIO_PIN_15);
    EXPECT_EQ(OW.DataPort, GPIOA);
    EXPECT_EQ(OW.RomCnt, 0u);
    for (const auto &row : DS.DevAddr)
        for (std::uint8_t b : row) ASSERT_EQ(b, 0u);
    EXPECT_NE(static_cast<std::uint32_t>(TIM1->CR1) & TIM_CR1_CEN, 0u);
    // The start-up pulses: high 1 ms, low 1 ms, high 2 ms, then the search's
    // reset. (Pulses of a few register accesses, where the pin passes
    // through its analog setting between two modes, are left out.)
    std::vector<double> lows;
    for (double us : rig.low_pulses_us())
        if (us >= 1.0) lows.push_back(us);
    ASSERT_GE(lows.size(), 2u);
    EXPECT_NEAR(lows[lows.size() - 2], 1000.0, 1.0);
    EXPECT_NEAR(lows.back(), 480.0, 1.0);
}

TEST(DallasBus, NullHandlesAndUnboundSensorsCauseNoBusTraffic)
{
    BusRig rig;
    rig.bind();
    const Time t0 = rig.board.now();

    EXPECT_EQ(Dallas_BusFirstInit(nullptr), HAL_ERROR);
    TIM_HandleTypeDef no_timer{};
    EXPECT_EQ(Dallas_BusFirstInit(&no_timer), HAL_ERROR) << "a timer that cannot start leaves the bus alone";
    EXPECT_EQ(hdallas.onewire, &OW);

    DALLAS_SensorHandleTypeDef never_bound{};
    never_bound.temperature = 3.5f;
    EXPECT_EQ(Dallas_ReadTemperature(&never_bound), HAL_ERROR);
    EXPECT_EQ(never_bound.temperature, 3.5f);
    EXPECT_EQ(never_bound.isLost, 0u);
    EXPECT_EQ(Dallas_ReadTemperature(nullptr), HAL_ERROR);
    EXPECT_EQ(Dallas_IsConnected(nullptr), HAL_ERROR);
    EXPECT_EQ(Dallas_ReadScratchpad(&never_bound), HAL_ERROR);

    DALLAS_SensorHandleTypeDef no_init_func{};
    EXPECT_EQ(Dallas_AddNewSensors(&hdallas, &no_init_func), HAL_ERROR);
    EXPECT_EQ(Dallas_AddNewSensors(nullptr, &no_init_func), HAL_ERROR);
    EXPECT_EQ(Dallas_SensorInit(&hdallas, &no_init_func, nullptr), HAL_ERROR);

    // Rows 32 and beyond are outside the code table.
    for (std::uint64_t ind : {32ull, 255ull, 0x100000000ull}) {
        DALLAS_SensorHandleTypeDef s{};
        s.isInitialized = 1;
        s.Init.InitParam.Ind = ind;
        s.Init.init_func = Dallas_SensorInitByInd;
        EXPECT_EQ(Dallas_AddNewSensors(&hdallas, &s), HAL_ERROR) << ind;
        EXPECT_EQ(s.isInitialized, 0u) << ind;
    }

    EXPECT_EQ(Dallas_StartConvertTAll(nullptr, DALLAS_WAIT_BUS, 0), HAL_ERROR);
    DALLAS_HandleTypeDef unbound_bus{};
    EXPECT_EQ(Dallas_StartConvertTAll(&unbound_bus, DALLAS_WAIT_BUS, 0), HAL_ERROR);

    EXPECT_TRUE(rig.edges.empty());
    EXPECT_LT(rig.board.now() - t0, 10 * kUs) << "no slot was timed";
}

TEST(DallasRead, AThermometerThatStopsAnsweringIsLostOnceAndCountedOnce)
{
    BusRig rig;
    rig.bind();
    DALLAS_SensorHandleTypeDef s = bound_handle(kValidRom);

    EXPECT_EQ(Dallas_ReadTemperature(&s), HAL_BUSY);
    EXPECT_EQ(s.f.disconnect_cnt, 1u);
    EXPECT_EQ(s.isLost, 1u);
    EXPECT_EQ(s.isConnected, 0u);
    EXPECT_EQ(s.temperature, 0.0f);

    s.temperature = 7.0f;
    EXPECT_EQ(Dallas_ReadTemperature(&s), HAL_BUSY);
    EXPECT_EQ(s.f.disconnect_cnt, 1u) << "the transition is counted once";
    EXPECT_EQ(s.isLost, 1u);
    EXPECT_EQ(s.temperature, 0.0f);
    EXPECT_EQ(s.f.read_temperature_err_cnt, 0u);
}

TEST(DallasRead, AHeldLinePassesTheCrcButNotTheConversion)
{
    struct Case {
        const char *what;
        std::uint8_t family;
        float temperature; // after the read
    };
    const Case cases[] = {
        {"a thermometer: configuration 0x00 gives 0.0", 0x28, 0.0f},
        {"another family: temperature kept", 0x10, 21.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BusRig rig;
        rig.bind();
        OneWire_Pin_Mode(&OW, Input);
        rig.hold_low(true);
        std::uint8_t rom[8];
        std::memcpy(rom, kValidRom, sizeof rom);
        rom[0] = c.family;
        DALLAS_SensorHandleTypeDef s = bound_handle(rom);
        s.isConnected = 0;
        s.isLost = 1;

        EXPECT_EQ(Dallas_ReadTemperature(&s), HAL_ERROR);
        EXPECT_EQ(s.isConnected, 1u);
        EXPECT_EQ(s.isLost, 0u);
        EXPECT_EQ(s.f.read_temperature_err_cnt, 1u);
        EXPECT_EQ(s.f.disconnect_cnt, 0u);
        EXPECT_EQ(s.temperature, c.temperature);
    }
}

TEST(DallasConvert, WaitByDelayTakesTheResolutionsConversionTime)
{
    struct Case {
        DALLAS_WaitConvertionTypeDef wait;
        std::uint8_t code;
        double at_least_ms, below_ms;
    };
    const Case cases[] = {
        // the convert command itself takes about 2 ms
        {DALLAS_WAIT_DELAY, 0x3F, 188, 192},
        {DALLAS_WAIT_DELAY, 0x1F, 94, 98},
        {DALLAS_WAIT_DELAY, 0x20, 0, 4}, // not a resolution code: a delay of 0
        {DALLAS_WAIT_NONE, 0x7F, 0, 3},
        {DALLAS_WAIT_BUS, 0x00, 0, 3}, // nobody converting: the first read slot says done
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.wait) + " " + std::to_string(c.code));
        BusRig rig;
        rig.bind();
        const Time t0 = rig.board.now();
        EXPECT_EQ(Dallas_StartConvertTAll(&hdallas, c.wait, c.code), HAL_OK);
        const double took_ms = static_cast<double>(rig.board.now() - t0) / kMs;
        EXPECT_GE(took_ms, c.at_least_ms);
        EXPECT_LT(took_ms, c.below_ms);
    }
}

} // namespace
