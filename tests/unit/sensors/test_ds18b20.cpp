// The DS18B20 driver on the simulated board with no thermometer on the line:
// the conversion of scratchpad bytes into degrees, the family check, and
// what an empty or held-low line gives the search, the scratchpad read and
// the end-of-conversion wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ds18b20.h"
#include "sensor_rig.h"

namespace {

using namespace sensors_test;

// Each row is converted from the signed 16-bit value msb:lsb in sixteenths of a degree: 0x0191 is
// 401, and 401 / 16 = 25.0625; 0xFF5E is -162, which gives -10.125.
TEST(Ds18b20Temperature, ScratchpadBytesToDegrees)
{
    struct Case {
        std::uint8_t lsb, msb, config;
        HAL_StatusTypeDef status;
        float celsius;
    };
    // At 9 bits the low three bits are dropped, so 0x019C becomes 0x0198, or 408 / 16 = 25.5. At
    // 10 bits only two are dropped, both already 0 in 0x019C, and 25.75 stays. A config byte that
    // is no resolution code fails the call and still writes 0.0 to the output.
    const Case cases[] = {
        {0x91, 0x01, 0x7F, HAL_OK, 25.0625f},
        {0x5E, 0xFF, 0x7F, HAL_OK, -10.125f},
        {0xF8, 0xFF, 0x7F, HAL_OK, -0.5f},
        {0x50, 0x05, 0x7F, HAL_OK, 85.0f}, // the power-on value
        {0x98, 0x01, 0x1F, HAL_OK, 25.5f},
        {0x98, 0x01, 0x3F, HAL_OK, 25.5f},
        {0x98, 0x01, 0x5F, HAL_OK, 25.5f},
        {0x9C, 0x01, 0x1F, HAL_OK, 25.5f}, // undefined low bits ignored at 9 bits
        {0x9C, 0x01, 0x3F, HAL_OK, 25.75f},
        {0x9C, 0x01, 0x7F, HAL_OK, 25.75f},
        {0x00, 0x00, 0x1F, HAL_OK, 0.0f},
        {0x91, 0x01, 0x7E, HAL_ERROR, 0.0f}, // not a resolution code
        {0x91, 0x01, 0x00, HAL_ERROR, 0.0f}, // what a held-low line gives
    };
    BusRig rig;
    rig.bind();
    std::uint8_t rom[8];
    std::memcpy(rom, kValidRom, sizeof rom);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lsb) + " " + std::to_string(c.msb) + " config " + std::to_string(c.config));
        // The ninth byte stays 0 although the 85-degree row would need 0x1C there: the conversion
        // does not check the CRC, so a caller has to do that when it reads the scratchpad.
        std::uint8_t pad[9] = {c.lsb, c.msb, 0x4B, 0x46, c.config, 0xFF, 0x0C, 0x10, 0x00};
        // 99 is no row's result, so a 0.0 afterwards was written by the call.
        float out = 99.0f;
        // The rig is shared by the rows; without the clear, pulses of earlier rows would be
        // counted below.
        rig.edges.clear();
        EXPECT_EQ(DS18B20_CalcTemperature(&OW, rom, pad, &out), c.status);
        EXPECT_EQ(out, c.celsius);
        EXPECT_EQ(rig.low_pulses_us().size(), 1u) << "one bus reset, nothing else";
    }
}

TEST(Ds18b20Family, OtherFamiliesAreRefusedWithoutBusTraffic)
{
    BusRig rig;
    rig.bind();
    std::uint8_t rom[8] = {0x10, 1, 2, 3, 4, 5, 6, 0};
    // These bytes would convert to 25.0625 for family 0x28, so the refusal can only come from the
    // family byte. Here the output keeps its 99, unlike with a bad config byte, which zeroes it.
    std::uint8_t pad[9] = {0x91, 0x01, 0, 0, 0x7F, 0, 0, 0, 0};
    float out = 99.0f;
    EXPECT_EQ(DS18B20_IsValid(rom), HAL_ERROR);
    EXPECT_EQ(DS18B20_IsValid(nullptr), HAL_ERROR);
    EXPECT_EQ(DS18B20_SetResolution(&OW, rom, DS18B20_RESOLUTION_9BITS), HAL_ERROR);
    EXPECT_EQ(DS18B20_CalcTemperature(&OW, rom, pad, &out), HAL_ERROR);
    EXPECT_EQ(out, 99.0f);
    EXPECT_TRUE(rig.edges.empty());

    std::uint8_t ours[8];
    std::memcpy(ours, kValidRom, sizeof ours);
    EXPECT_EQ(DS18B20_IsValid(ours), HAL_OK);
    EXPECT_EQ(DS18B20_CalcTemperature(nullptr, ours, pad, &out), HAL_ERROR);
    EXPECT_EQ(DS18B20_CalcTemperature(&OW, ours, pad, nullptr), HAL_ERROR);
    EXPECT_EQ(out, 99.0f);
}

TEST(Ds18b20Search, EmptyLineGivesNoDeviceAndAZeroTable)
{
    BusRig rig;
    rig.bind();
    // Stale rows and a stale count make the zeros below prove that a search clears both even when
    // it finds nothing.
    std::memset(&DS, 0xAB, sizeof DS); // rows of an earlier search
    OW.RomCnt = 7;
    // An empty line is reported as HAL_BUSY and a null argument as HAL_ERROR, so a caller can tell
    // the two apart.
    EXPECT_EQ(DS18B20_Search(&DS, &OW), HAL_BUSY);
    EXPECT_EQ(OW.RomCnt, 0u);
    for (const auto &row : DS.DevAddr)
        for (std::uint8_t b : row) ASSERT_EQ(b, 0u);
    EXPECT_EQ(DS18B20_Search(&DS, nullptr), HAL_ERROR);
    EXPECT_EQ(DS18B20_Search(nullptr, &OW), HAL_ERROR);
}

TEST(Ds18b20Scratchpad, NobodyAnsweringFailsTheCrcAndAHeldLineReadsZeros)
{
    BusRig rig;
    rig.bind();
    OneWire_Pin_Mode(&OW, Input);
    std::uint8_t rom[8];
    std::memcpy(rom, kValidRom, sizeof rom);
    // The buffer starts at zero, so the 0xFF bytes show that it is filled even when the CRC check
    // fails.
    std::uint8_t pad[9] = {};
    EXPECT_EQ(DS18B20_ReadScratchpad(&OW, rom, pad), HAL_ERROR);
    for (std::uint8_t b : pad) EXPECT_EQ(b, 0xFFu);

    rig.hold_low(true);
    // The CRC-8 of eight zeros is 0 and matches the ninth zero, so HAL_OK alone does not prove
    // that a thermometer answered. Its config byte 0x00 is what the conversion then refuses.
    EXPECT_EQ(DS18B20_ReadScratchpad(&OW, rom, pad), HAL_OK) << "nine zeros pass the CRC";
    for (std::uint8_t b : pad) EXPECT_EQ(b, 0x00u);
    EXPECT_EQ(DS18B20_ReadScratchpad(&OW, rom, nullptr), HAL_ERROR);
}

TEST(Ds18b20Conversion, WaitEndsAtOnceOnAReleasedLineAndTimesOutOnAHeldOne)
{
    BusRig rig;
    rig.bind();
    OneWire_Pin_Mode(&OW, Input);
    EXPECT_EQ(DS18B20_StartConvTAll(&OW), HAL_OK);
    Time t0 = rig.board.now();
    EXPECT_EQ(DS18B20_WaitForEndConvertion(&OW), HAL_OK);
    EXPECT_LT(rig.board.now() - t0, 100 * kUs);

    rig.hold_low(true); // read slots answer 0 for ever
    t0 = rig.board.now();
    EXPECT_EQ(DS18B20_WaitForEndConvertion(&OW), HAL_TIMEOUT);
    const double took_ms = static_cast<double>(rig.board.now() - t0) / kMs;
    // The limit is the 750 ms a 12-bit conversion may take; the upper bound leaves 2 ms for the
    // last slot and the polling.
    EXPECT_GE(took_ms, 750.0);
    EXPECT_LT(took_ms, 752.0);

    EXPECT_EQ(DS18B20_StartConvTAll(nullptr), HAL_ERROR);
    EXPECT_EQ(DS18B20_WaitForEndConvertion(nullptr), HAL_ERROR);
}

} // namespace
