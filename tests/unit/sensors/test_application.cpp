// The controller application on the sensor table and the data image: the
// hysteresis relay bits, the image refresh (ROM codes, connection bits, the
// apply and rescan commands), provisioning with its defaults, the valve
// records, and the rescan on a line with nothing on it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "image_refresh.h"
#include "relay_control.h"
#include "sensor_rig.h"
#include "sensor_table.h"

namespace {

using namespace sensors_test;

// The application's view of a bus search that found `n` devices.
void found(std::uint8_t n)
{
    // Sets only the links and the count, with no bus traffic. The sensor handles stay as they are,
    // so a test fills them in itself.
    hdallas.onewire = &OW;
    hdallas.ds_devices = &DS;
    OW.RomCnt = n;
}

std::uint16_t off_word() { return MB_DATA.Coils.relay_struct_off.all; }
std::uint16_t on_word() { return MB_DATA.Coils.relay_struct_on.all; }

struct RelayBits {
    int off, on;
};

// Sensor 1's (off, on) bits after one decision at temperature t, from the
// bits `before`.
RelayBits decide(float t, float setpoint, std::uint16_t hyst, RelayBits before)
{
    // Needs a live BusRig, whose constructor zeroes the globals. Both relay words are seeded with
    // the earlier bits, so a held bit can be told from a rewritten one.
    found(1);
    sens[0].temperature = t;
    sens[0].set_temp = setpoint;
    sens[0].hyst = hyst;
    MB_DATA.Coils.relay_struct_off.all = static_cast<std::uint16_t>(before.off);
    MB_DATA.Coils.relay_struct_on.all = static_cast<std::uint16_t>(before.on);
    EXPECT_EQ(value_control(), FuncOK);
    // Sensor 1 owns bit 0 of both words.
    return {off_word() & 1, on_word() & 1};
}

TEST(RelayControl, HysteresisRule)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float t;
        std::uint16_t h;
        RelayBits from, to;
    };
    // With setpoint 20 and H = 1, below 19 gives (1, 0) and above 21 gives (0, 1), both limits
    // excluded. Exactly 20 clears both bits, although it lies within the band, so that test cannot
    // be left to the hold rule. Everything else keeps the earlier bits. NaN fails every ordered
    // comparison, so a plain "less than" would not place it below the band.
    const Case cases[] = {
        {18.5f, 1, {0, 1}, {1, 0}}, // below the band
        {21.5f, 1, {1, 0}, {0, 1}}, // above it
        {20.0f, 1, {1, 1}, {0, 0}}, // exactly on the setpoint
        {19.0f, 1, {1, 1}, {1, 1}}, // the band limits belong to the hold band
        {21.0f, 1, {0, 0}, {0, 0}},
        {19.5f, 1, {1, 0}, {1, 0}},
        {20.5f, 1, {0, 1}, {0, 1}},
        {0.0f, 1, {0, 0}, {1, 0}},  // what a failed read leaves
        {nan, 1, {0, 1}, {1, 0}},   // not a number counts as below
        {19.5f, 0, {0, 1}, {1, 0}}, // H = 0: no hold band
        {20.5f, 0, {1, 0}, {0, 1}},
        {20.0f, 0, {1, 1}, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("T " + std::to_string(c.t) + " H " + std::to_string(c.h) + " from (" +
                     std::to_string(c.from.off) + "," + std::to_string(c.from.on) + ")");
        // A new rig for each case resets the firmware globals, so no case inherits relay bits or
        // sensor values.
        BusRig rig;
        const RelayBits got = decide(c.t, 20.0f, c.h, c.from);
        EXPECT_EQ(got.off, c.to.off);
        EXPECT_EQ(got.on, c.to.on);
    }
}

TEST(RelayControl, SequenceThroughTheBand)
{
    BusRig rig;
    found(1);
    sens[0].set_temp = 20.0f;
    sens[0].hyst = 1;
    const float temps[] = {18.5f, 20.5f, 21.5f, 20.5f, 20.0f};
    // The relay bits carry over between steps: 20.5 appears twice and gives (1, 0) after the cold
    // step but (0, 1) after the warm one. The last step lands on the setpoint and clears both.
    const RelayBits want[] = {{1, 0}, {1, 0}, {0, 1}, {0, 1}, {0, 0}};
    for (int step = 0; step < 5; ++step) {
        sens[0].temperature = temps[step];
        value_control();
        EXPECT_EQ(off_word(), want[step].off) << "step " << step;
        EXPECT_EQ(on_word(), want[step].on) << "step " << step;
    }
}

TEST(RelayControl, OnlySensorsOneToSixteenHaveBitsAndEachTouchesOnlyItsOwn)
{
    BusRig rig;
    found(20);
    for (int i = 0; i < 20; ++i) {
        sens[i].set_temp = 20.0f;
        sens[i].hyst = 1;
        sens[i].temperature = 20.5f; // inside the band: no change
    }
    for (int i = 16; i < 20; ++i) sens[i].temperature = -40.0f; // far below: but no bits
    sens[3].temperature = 30.0f;                                 // sensor 4 above its band
    // Mixed patterns show any bit that changes without cause. Sensor 4 owns bit 3, so the on word
    // goes from 0x5A52 to 0x5A5A, and the off word has bit 3 clear already.
    MB_DATA.Coils.relay_struct_off.all = 0xA5A5;
    MB_DATA.Coils.relay_struct_on.all = 0x5A52;
    // The reserve words are marked as well, so bits for sensors 17 to 20 spilling into them would
    // show.
    MB_DATA.Coils.reserve_relay_struct_on[0] = 0x1111;
    MB_DATA.Coils.reserve_relay_struct_off[0] = 0x2222;
    value_control();
    EXPECT_EQ(off_word(), 0xA5A5 & ~0x0008);
    EXPECT_EQ(on_word(), 0x5A52 | 0x0008);
    EXPECT_EQ(MB_DATA.Coils.reserve_relay_struct_on[0], 0x1111);
    EXPECT_EQ(MB_DATA.Coils.reserve_relay_struct_off[0], 0x2222);

    found(0);
    sens[0].temperature = -40.0f;
    value_control();
    EXPECT_EQ(off_word(), 0xA5A5 & ~0x0008) << "no sensor: nothing changes";
}

TEST(ImageRefresh, ApplyCommandTakesTheHoldingRegistersOverOnce)
{
    struct Case {
        const char *what;
        std::uint8_t sensors;
        bool coil, debug_trigger;
        std::uint16_t set, hyst;
        float want_set;
        std::uint16_t want_hyst;
    };
    const Case cases[] = {
        {"coil", 3, true, false, 25, 2, 25.0f, 2},
        {"no coil: registers alone change nothing", 3, false, false, 25, 2, 20.0f, 1},
        {"no range check", 3, true, false, 65535, 0, 65535.0f, 0},
        {"external trigger", 3, false, true, 30, 4, 30.0f, 4},
        {"nothing found: only the coil is cleared", 0, true, false, 25, 2, 20.0f, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BusRig rig;
        found(c.sensors);
        // Starting values that differ from the registers make "nothing taken over" visible as 20
        // and 1.
        sens[0].set_temp = 20.0f;
        sens[0].hyst = 1;
        MB_DATA.HoldRegs.set_Temp[0] = c.set;
        MB_DATA.HoldRegs.set_hyst[0] = c.hyst;
        MB_DATA.Coils.init_param = c.coil;
        // The other command bits are preset to non-zero values, so clearing more than the apply
        // bit would be caught.
        MB_DATA.Coils.Save_Param_to_Flash = 1;
        MB_DATA.Coils.reserved2 = 0x1ABC;
        // This trigger does the same as the coil without it being set; one refresh uses up either
        // of them.
        _debug_init = c.debug_trigger;

        EXPECT_EQ(Field_modbus(&MB_DATA, &flag), FuncOK);
        EXPECT_EQ(sens[0].set_temp, c.want_set);
        EXPECT_EQ(sens[0].hyst, c.want_hyst);
        EXPECT_EQ(MB_DATA.Coils.init_param, 0u);
        EXPECT_EQ(_debug_init, 0u);
        EXPECT_EQ(MB_DATA.Coils.Save_Param_to_Flash, 1u) << "the other command bits stay";
        EXPECT_EQ(MB_DATA.Coils.reserved2, 0x1ABCu);
    }
}

TEST(ImageRefresh, RescanCoilIsMirroredIntoTheFlag)
{
    BusRig rig;
    found(0);
    MB_DATA.Coils.init_Tsens = 1;
    Field_modbus(&MB_DATA, &flag);
    // The flag is a plain copy of the coil, so clearing the coil before the rescan runs also
    // withdraws the request from the flag.
    EXPECT_EQ(flag.init_tsens, 1u);
    MB_DATA.Coils.init_Tsens = 0;
    Field_modbus(&MB_DATA, &flag);
    EXPECT_EQ(flag.init_tsens, 0u) << "whatever its previous value";
    EXPECT_EQ(Field_modbus(nullptr, &flag), FuncERROR);
    EXPECT_EQ(Field_modbus(&MB_DATA, nullptr), FuncERROR);
}

TEST(ImageRefresh, RomCodesAreCopiedWhole)
{
    BusRig rig;
    found(3);
    // Gives neighbouring bytes different values, so a shifted or swapped copy shows: row 1 starts
    // 0x38, 0x39, which makes register 4 read 0x3938.
    for (int row = 0; row < 3; ++row)
        for (int b = 0; b < 8; ++b) DS.DevAddr[row][b] = static_cast<std::uint8_t>(0x28 + 16 * row + b);
    // The whole table is copied, not just the rows found, which is what wipes this leftover row.
    std::memset(&MB_DATA.InRegs.ID.DevAddr[3], 0xEE, 8); // a row of an earlier, larger search
    Field_modbus(&MB_DATA, &flag);
    EXPECT_EQ(std::memcmp(&MB_DATA.InRegs.ID, &DS, sizeof DS), 0);
    EXPECT_EQ(MB_DATA.InRegs.ID.DevAddr[3][0], 0u);
    // Register 1000 + 4k + j: ROM byte 2j low, 2j + 1 high.
    const auto *regs = reinterpret_cast<const std::uint16_t *>(&MB_DATA.InRegs.ID);
    EXPECT_EQ(regs[4 * 1 + 0], 0x3938u);
}

TEST(ImageRefresh, ConnectionBitsFollowTheFoundSensorsOnly)
{
    // Bit k of word 0 belongs to sensor k + 1. With three found, bits 0 to 2 become 1, 0, 1 and
    // 0xFFF0 turns into 0xFFF5. With thirty-two found, word 1 takes bits 0 to 13 from sensors 17
    // to 30 and keeps the top two of 0xC234, giving 0xFFFF.
    struct Case {
        const char *what;
        std::uint8_t sensors;
        std::uint16_t word0, word1;
    };
    // Before: word 0 = 0xFFF0, word 1 = 0xC234; sensors 1 and 3 connected,
    // and every sensor from 17 to 30.
    const Case cases[] = {
        {"three found: bits past them keep their values", 3, 0xFFF5, 0xC234},
        {"none found", 0, 0xFFF0, 0xC234},
        {"thirty-two found: handles for thirty, bits 31 and 32 kept", 32, 0x0005, 0xFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BusRig rig;
        found(c.sensors);
        sens[0].isConnected = 1;
        sens[2].isConnected = 1;
        for (int i = 16; i < 30; ++i) sens[i].isConnected = 1;
        MB_DATA.Coils.status_tSens[0].all = 0xFFF0;
        MB_DATA.Coils.status_tSens[1].all = 0xC234;
        MB_DATA.Coils.reserve_status_tSens[0] = 0x7777;
        Field_modbus(&MB_DATA, &flag);
        EXPECT_EQ(MB_DATA.Coils.status_tSens[0].all, c.word0);
        EXPECT_EQ(MB_DATA.Coils.status_tSens[1].all, c.word1);
        EXPECT_EQ(MB_DATA.Coils.reserve_status_tSens[0], 0x7777);
    }

    BusRig rig;
    found(20);
    sens[1].isConnected = 1;
    sens[17].isConnected = 1;
    // The second argument is the number of 16-bit words to pack: sensor 18 is connected and found,
    // yet word 1 stays 0. A negative count still returns FuncOK; a null image is an error.
    EXPECT_EQ(packStruct(&MB_DATA, 1), FuncOK) << "the first word only";
    EXPECT_EQ(MB_DATA.Coils.status_tSens[0].all, 0x0002);
    EXPECT_EQ(MB_DATA.Coils.status_tSens[1].all, 0x0000);
    EXPECT_EQ(packStruct(&MB_DATA, -1), FuncOK);
    EXPECT_EQ(packStruct(nullptr, 2), FuncERROR);
}

TEST(Provisioning, FoundSensorsGetTheirDefaultsAndTheRestStaysUntouched)
{
    BusRig rig;
    // Provisioning talks to the line here, so TIM1 has to be running as the bus clock before it
    // starts.
    rig.bind();
    OW.RomCnt = 3;
    // The first handle past the count carries a marker that provisioning must leave alone.
    sens[3].set_temp = 55.0f;
    // Preset to 1 so that the failed binding is seen to clear it.
    sens[0].isInitialized = 1;
    reinit_t_sens();

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sens[i].set_temp, 20.0f);
        EXPECT_EQ(sens[i].hyst, 1u);
        EXPECT_EQ(sens[i].Init.Resolution, DS18B20_RESOLUTION_9BITS);
        EXPECT_EQ(sens[i].Init.InitParam.Ind, static_cast<std::uint64_t>(i));
        EXPECT_EQ(sens[i].Init.init_func, &Dallas_SensorInitByInd);
        EXPECT_EQ(sens[i].hdallas, &hdallas);
        // Nothing answers on this line: the binding fails and the handle is not read.
        EXPECT_EQ(sens[i].isInitialized, 0u);
        EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[i], 20u);
        EXPECT_EQ(MB_DATA.HoldRegs.set_hyst[i], 1u);
    }
    EXPECT_EQ(sens[3].set_temp, 55.0f);
    for (int i = 3; i < 32; ++i) {
        EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[i], 0u) << i;
        EXPECT_EQ(MB_DATA.HoldRegs.set_hyst[i], 0u) << i;
    }
    // Simulated time advances with bus activity, so an unchanged clock shows that the read was
    // refused before any bus slot.
    const Time t = rig.board.now();
    EXPECT_EQ(Dallas_ReadTemperature(&sens[0]), HAL_ERROR);
    EXPECT_EQ(rig.board.now(), t);
}

TEST(Provisioning, MoreSensorsThanHandlesProvisionThirty)
{
    BusRig rig;
    found(32);
    hdallas.ds_devices = nullptr; // bindings refused at once: the defaults are what is checked
    reinit_t_sens();
    // The search count of 32 is capped at the 30 handles, although the image has 32 setpoint
    // registers; index 29 is the last one written.
    EXPECT_EQ(app_sensor_count(), 30u);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[29], 20u);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[30], 0u);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[31], 0u);
    EXPECT_EQ(sens[29].hyst, 1u);
}

TEST(ValveRecords, TwelveSensorsTakeTheFirstTenCodesAndTheirNumbers)
{
    BusRig rig;
    // Byte b of code i is 16 * i + b. Read as little-endian words, code 0 gives 0x03020100, and
    // each further code adds 0x10 to every byte without a carry, up to 0x97 in the last one.
    for (int i = 0; i < 10; ++i)
        for (int b = 0; b < 8; ++b) roms[i][b] = static_cast<std::uint8_t>(16 * i + b);
    // A marker in the ids shows which records received a code: records 10 and 11 get their number
    // and defaults but keep 0xDEADBEEF, as there are only ten codes.
    for (auto &t : temp_sense) t.id[0] = t.id[1] = 0xDEADBEEF;
    temp_sense[5].temp = 1.5f;

    init_setpoint_all_T_sense(temp_sense, 12);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const TEMP_TypeDef &t = temp_sense[i];
        if (i < 10) {
            EXPECT_EQ(t.id[0], 0x03020100u + 0x10101010u * static_cast<std::uint32_t>(i));
            EXPECT_EQ(t.id[1], 0x07060504u + 0x10101010u * static_cast<std::uint32_t>(i));
        } else {
            EXPECT_EQ(t.id[0], 0xDEADBEEFu);
        }
        EXPECT_EQ(t.count, i + 1);
        EXPECT_EQ(t.location, 1u);
        EXPECT_EQ(t.t_open, 22u);
        EXPECT_EQ(t.t_close, 18u);
        EXPECT_EQ(t.status_T_sense, 1u);
        EXPECT_EQ(t.state, STATE_OPEN_VALVE);
    }
    EXPECT_EQ(temp_sense[5].temp, 1.5f);
    EXPECT_EQ(temp_sense[12].count, 0u);

    init_setpoint_all_T_sense(temp_sense, 40); // never past the table's 30 records
    EXPECT_EQ(temp_sense[29].count, 30u);
    // Passes when it simply returns: a null table must not be written to.
    init_setpoint_all_T_sense(nullptr, 3);
}

TEST(Rescan, OneRescanPerRequestOnALineWithNothingOnIt)
{
    struct Case {
        const char *what;
        bool coil, external;
    };
    const Case cases[] = {{"rescan coil", true, false}, {"external trigger", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BusRig rig;
        rig.bind();
        OW.RomCnt = 3;
        MB_DATA.InRegs.num_Tsens = 3;
        // Makes three rows look like an earlier search result, in the driver's table and in the
        // image, so the rescan has something to remove.
        std::memset(&DS, 0x28, 3 * 8);
        MB_DATA.InRegs.ID = DS;
        MB_DATA.Coils.init_Tsens = c.coil;
        MB_DATA.Coils.init_param = 1;
        init_sens = c.external;

        // Has to come before Check_Tconnect: the coil reaches the flag only through this refresh.
        Field_modbus(&MB_DATA, &flag); // mirrors the coil, takes the apply command
        Check_Tconnect(&MB_DATA, &flag, &hdallas, nullptr);
        // The empty search sets both counts to 0, and the coil, the flag and the external trigger
        // are all cleared, whichever of them asked.
        EXPECT_EQ(OW.RomCnt, 0u);
        EXPECT_EQ(MB_DATA.InRegs.num_Tsens, 0u);
        EXPECT_EQ(MB_DATA.Coils.init_Tsens, 0u);
        EXPECT_EQ(flag.init_tsens, 0u);
        EXPECT_EQ(init_sens, 0);

        // The rescan empties the driver's table; the codes in the image follow with this next
        // refresh.
        Field_modbus(&MB_DATA, &flag);
        for (const auto &row : MB_DATA.InRegs.ID.DevAddr)
            for (std::uint8_t b : row) ASSERT_EQ(b, 0u);

        // Drops the edges recorded so far, so any edge after this point would come from a second
        // rescan.
        rig.edges.clear();
        Check_Tconnect(&MB_DATA, &flag, &hdallas, nullptr);
        EXPECT_TRUE(rig.edges.empty()) << "no second rescan";
    }
}

TEST(Rescan, NoRequestNoTrafficAndNullArgumentsDoNothing)
{
    BusRig rig;
    rig.bind();
    OW.RomCnt = 2;
    flag.init_tsens = 0;
    MB_DATA.Coils.init_Tsens = 0;
    // Deliberately different from the RomCnt of 2, so a call that copied the count without a
    // request would show.
    MB_DATA.InRegs.num_Tsens = 7;

    // A pending request meets null arguments: nothing searched, and the
    // request is neither taken nor lost.
    init_sens = 1;
    // One call for each argument that must not be null; the last argument is null in the valid
    // calls too, so it is not what stops these.
    Check_Tconnect(nullptr, &flag, &hdallas, nullptr);
    Check_Tconnect(&MB_DATA, nullptr, &hdallas, nullptr);
    Check_Tconnect(&MB_DATA, &flag, nullptr, nullptr);
    EXPECT_TRUE(rig.edges.empty()) << "no search with a null argument";
    EXPECT_EQ(init_sens, 1) << "the request stays for a call that can carry it out";
    EXPECT_EQ(OW.RomCnt, 2u);

    // No request from anywhere: no traffic, the count stays.
    init_sens = 0;
    Check_Tconnect(&MB_DATA, &flag, &hdallas, nullptr);
    EXPECT_TRUE(rig.edges.empty()) << "no search without a request";
    EXPECT_EQ(OW.RomCnt, 2u);
    EXPECT_EQ(MB_DATA.InRegs.num_Tsens, 7u) << "the count register is only written by a rescan";
}

} // namespace

// The image refresh reaches the calendar service, which these tests link but
// never set up: nothing here may end in the firmware's Error_Handler.
extern "C" void Error_Handler(void)
{
    ADD_FAILURE() << "Error_Handler reached";
    // ADD_FAILURE only records the failure and returns, so the abort is needed to keep control
    // from going back to the caller; it ends the whole test program.
    std::abort();
}
