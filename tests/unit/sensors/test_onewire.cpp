// The 1-Wire pin and microsecond port and the link protocol, on the
// simulated board with no device on the line: CRC-8, pin modes and levels,
// the microsecond delay on TIM1, slot timing and interrupt masking, and what
// an empty or held-low line gives the search.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "onewire.h"
#include "onewire_port.h"
#include "sensor_rig.h"

namespace {

using namespace sensors_test;
using vn::sim::period_of;

TEST(OneWireCrc8, DallasMaximVectors)
{
    std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    std::uint8_t code[8];
    std::memcpy(code, kValidRom, sizeof code);
    std::uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char *what;
        std::uint8_t *data;
        std::uint8_t len;
        std::uint8_t crc;
    };
    // A CRC run over data followed by its own CRC ends at 0, which is why the whole code gives 0
    // and its first seven bytes give the eighth. Eight 0xFF bytes end at 0xC9, so an unanswered
    // read fails such a check.
    const Case cases[] = {
        {"ASCII digits 1 to 9", digits, 9, 0xA1},
        {"first seven bytes of a valid code give its byte 7", code, 7, kValidRom[7]},
        {"a whole valid code gives 0", code, 8, 0x00},
        {"eight 0xFF (nobody answering)", ones, 8, 0xC9},
        {"no bytes", digits, 0, 0x00},
        {"no buffer", nullptr, 8, 0x00},
    };
    for (const Case &c : cases) EXPECT_EQ(OneWire_CRC8(c.data, c.len), c.crc) << c.what;
}

TEST(OneWirePort, ModeSwitchesTheFieldAndInputSelectsThePullUp)
{
    BusRig rig;
    rig.bind();
    GPIOA->ODR = 0x0400u; // another pin's output bit, which must survive

    // On this port an input with a pull takes its direction from the output bit: setting bit 15
    // (0x8000) selects the pull-up, and together with the other pin's 0x0400 that makes 0x8400.
    OneWire_Pin_Mode(&OW, Input);
    EXPECT_EQ(rig.porta().config(15), 0x8u);
    EXPECT_EQ(rig.porta().odr(), 0x8400u);
    EXPECT_EQ(rig.line(), 1);

    // Bit 15 is cleared first, so that switching to output drives the line low at once; the mode
    // switch itself leaves the output bits alone.
    GPIOA->ODR = 0x0400u;
    OneWire_Pin_Mode(&OW, Output);
    EXPECT_EQ(rig.porta().config(15), 0x2u);
    EXPECT_EQ(rig.porta().odr(), 0x0400u);
    EXPECT_EQ(rig.line(), 0);
    // Pins 8 to 15 share one configuration register with four bits each, so a write that strays
    // from the field of pin 15 would show up here.
    for (int pin = 8; pin < 15; ++pin) EXPECT_EQ(rig.porta().config(pin), 0x4u) << "PA" << pin;

    OneWire_Pin_Level(&OW, 5); // any non-zero level is high
    EXPECT_EQ(rig.line(), 1);
    EXPECT_EQ(OneWire_Pin_Read(&OW), 1u);
    OneWire_Pin_Level(&OW, 0);
    EXPECT_EQ(rig.line(), 0);
    EXPECT_EQ(OneWire_Pin_Read(&OW), 0u);
    EXPECT_EQ(rig.porta().odr(), 0x0400u);
}

TEST(OneWirePort, DelayLastsAtLeastTheTimeAskedForAcrossCounterWraps)
{
    struct Case {
        std::uint32_t us;
        std::uint32_t cnt_at_start;
    };
    // 0xFF00 starts 256 counts below the 16-bit limit, which puts the wrap near the start of the
    // delay.
    const Case cases[] = {{1, 0}, {100, 0}, {100, 0xFF00}, {2000, 0x1234}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.us) + " us from " + std::to_string(c.cnt_at_start));
        BusRig rig;
        rig.bind();
        TIM1->CNT = c.cnt_at_start;
        const Time t0 = rig.board.now();
        OneWire_Delay_us(c.us);
        const double took = static_cast<double>(rig.board.now() - t0) / kUs;
        EXPECT_GE(took, c.us);
        EXPECT_LT(took, c.us + 1.0); // a counter read or a tick interrupt more at most
    }
}

TEST(OneWirePort, ZeroDelayReadsTheCounterOnce)
{
    BusRig rig;
    rig.bind();
    const Time t0 = rig.board.now();
    OneWire_Delay_us(0);
    // Exactly one register access at 72 MHz is allowed; a second counter read would double the
    // time and fail the equality.
    EXPECT_EQ(rig.board.now() - t0, rig.board.options().access_cycles * period_of(72'000'000));
}

TEST(OneWireLink, SlotsHaveTheirLowTimesAndMaskInterruptsWhereTheirTimingCounts)
{
    BusRig rig;
    rig.bind();
    OneWire_Pin_Mode(&OW, Input);
    // Edges from binding and the mode switch are dropped, so that index 0 below is the fall of the
    // reset.
    rig.edges.clear();

    EXPECT_EQ(OneWire_Reset(&OW), 1u); // nobody answers
    OneWire_WriteBit(&OW, 1);
    OneWire_WriteBit(&OW, 0);
    EXPECT_EQ(OneWire_ReadBit(&OW), 1u); // a released line reads 1
    EXPECT_FALSE(rig.board.primask());

    const std::vector<double> lows = rig.low_pulses_us();
    ASSERT_EQ(lows.size(), 4u);
    // Low times in microseconds, in call order: the reset, the write of 1, the write of 0 and the
    // read slot.
    const double expected[] = {480, 8, 57, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(lows[i], expected[i]) << "slot " << i;
        EXPECT_LT(lows[i], expected[i] + 1.0) << "slot " << i;
    }
    // Four pulses give eight edges: even indexes are falls and odd ones releases, so slot i falls
    // at edge 2 * i.
    ASSERT_EQ(rig.edges.size(), 8u);
    // A reset's low may stretch by whatever interrupt runs in it; from its
    // release to the presence sample the timing counts, as in a slot.
    EXPECT_FALSE(rig.edges[0].masked) << "the reset's low begins with interrupts enabled";
    EXPECT_TRUE(rig.edges[1].masked) << "the reset's release to its presence sample runs masked";
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(rig.edges[2 * i].masked) << "slot " << i;

    // Each bit slot lasts its 58 us; the reset 960 us in all.
    EXPECT_GE(rig.edges[4].when - rig.edges[2].when, 58 * kUs);
    // This runs from the fall of the reset to the fall of the first write, so it includes the wait
    // after the presence sample.
    EXPECT_GE(rig.edges[2].when - rig.edges[0].when, 960 * kUs);
}

TEST(OneWireLink, BytesGoLeastSignificantBitFirst)
{
    BusRig rig;
    rig.bind();
    OneWire_Pin_Mode(&OW, Input);
    rig.edges.clear();
    // 0xA1 goes out as 1,0,0,0,0,1,0,1. It is no palindrome: sent the other way round it would be
    // read back as 0x85.
    OneWire_WriteByte(&OW, 0xA1);
    const std::vector<double> lows = rig.low_pulses_us();
    ASSERT_EQ(lows.size(), 8u);
    std::uint8_t sent = 0;
    // A write-1 is low for about 8 us and a write-0 for about 57 us, so 15 us separates them
    // clearly.
    for (int i = 0; i < 8; ++i) sent = static_cast<std::uint8_t>(sent | (lows[i] < 15.0 ? 1u : 0u) << i);
    EXPECT_EQ(sent, 0xA1);

    EXPECT_EQ(OneWire_ReadByte(&OW), 0xFFu);
    rig.hold_low(true);
    EXPECT_EQ(OneWire_ReadByte(&OW), 0x00u);
    EXPECT_EQ(OneWire_Reset(&OW), 0u); // a held line looks like a presence pulse
}

TEST(OneWireSearch, EmptyLineEndsAfterTheResetAndLeavesTheStateFresh)
{
    BusRig rig;
    rig.bind();
    // Leftovers of an interrupted enumeration; a reset without presence must clear them, or the
    // next search would resume in the middle of the tree.
    OW.LastDiscrepancy = 9;
    OW.LastFamilyDiscrepancy = 3;
    rig.edges.clear();
    EXPECT_EQ(OneWire_Search(&OW, ONEWIRE_CMD_SEARCHROM), 0u);
    EXPECT_EQ(rig.low_pulses_us().size(), 1u) << "the reset, and no slot after it";
    EXPECT_EQ(OW.LastDiscrepancy, 0u);
    EXPECT_EQ(OW.LastFamilyDiscrepancy, 0u);
    EXPECT_EQ(OW.LastDeviceFlag, 0u);
}

TEST(OneWireSearch, FinishedEnumerationReturnsZeroWithoutTrafficAndStartsAfresh)
{
    BusRig rig;
    rig.bind();
    // The flag says that the previous call delivered the last device. This call only reports the
    // end and clears the flag, so the call after it begins a new enumeration.
    OW.LastDeviceFlag = 1;
    OW.LastDiscrepancy = 0;
    rig.edges.clear();
    EXPECT_EQ(OneWire_Search(&OW, ONEWIRE_CMD_SEARCHROM), 0u);
    EXPECT_TRUE(rig.edges.empty());
    EXPECT_EQ(OW.LastDeviceFlag, 0u);
}

TEST(OneWireSearch, HeldLowLineGivesAZeroFamilyWhichIsRejected)
{
    BusRig rig;
    rig.bind();
    OneWire_Pin_Mode(&OW, Input);
    rig.hold_low(true);
    EXPECT_EQ(OneWire_Search(&OW, ONEWIRE_CMD_SEARCHROM), 0u);
    // A code of eight zeros has a CRC of 0 and would pass a CRC check, so the rejection cannot
    // rest on the CRC alone.
    for (std::uint8_t b : OW.RomByte) EXPECT_EQ(b, 0u);
    EXPECT_EQ(OW.LastDiscrepancy, 0u);
    EXPECT_EQ(OW.LastFamilyDiscrepancy, 0u);
    EXPECT_EQ(OW.LastDeviceFlag, 0u);
}

TEST(OneWireLink, NullBusDoesNothing)
{
    BusRig rig;
    const Time t0 = rig.board.now();
    EXPECT_EQ(OneWire_Reset(nullptr), 1u);
    EXPECT_EQ(OneWire_ReadBit(nullptr), 0u);
    EXPECT_EQ(OneWire_ReadByte(nullptr), 0u);
    EXPECT_EQ(OneWire_Search(nullptr, ONEWIRE_CMD_SEARCHROM), 0u);
    OneWire_WriteBit(nullptr, 1);
    OneWire_WriteByte(nullptr, 0x55);
    // Each register access costs simulated time, so an unchanged clock shows that not even one was
    // made. A null reset answers 1, the same as when nobody is there.
    EXPECT_EQ(rig.board.now(), t0);
}

} // namespace
