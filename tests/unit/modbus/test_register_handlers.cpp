// Register handlers (03, 04, 06, 16) and the single-register accessors.
#include "mb_test_support.h"

#include "modbus_regs.h"

using namespace mbtest;

namespace {

class RegisterHandlers : public ::testing::Test {
protected:
    void SetUp() override { reset_stack(); }

    // The failure code left in the record makes a success visible only when the handler resets it.
    // `byte_cnt` matters to the write handlers; read tests can use it as a marker to see whether
    // the field was touched.
    RS_MsgTypeDef msg(uint16_t addr, uint16_t qnt, uint8_t byte_cnt = 0)
    {
        RS_MsgTypeDef m{};
        m.MbAddr = 3;
        m.Addr = addr;
        m.Qnt = qnt;
        m.ByteCnt = byte_cnt;
        m.Except_Code = ET_SLAVE_DEVICE_FAILURE; // whatever an earlier request left
        return m;
    }
};

TEST_F(RegisterHandlers, ReadHoldingReturnsSetpoints)
{
    MB_DATA.HoldRegs.set_Temp[0] = 20;
    // A value with the top bit set, which must come back without sign or range treatment.
    MB_DATA.HoldRegs.set_Temp[1] = 0xFFEC;
    RS_MsgTypeDef m = msg(0, 2);
    ASSERT_EQ(MB_Process_Read_Hold_Regs(&m), 1);
    EXPECT_EQ(m.Except_Code, ET_NO_ERRORS);
    EXPECT_EQ(m.ByteCnt, 4);
    EXPECT_EQ(m.MbData[0], 20);
    EXPECT_EQ(m.MbData[1], 0xFFEC);
}

TEST_F(RegisterHandlers, ReadInputReturnsRomCodeWordsAndRunsOnIntoHolding)
{
    const uint8_t rom[8] = {0x28, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    // ROM bytes are copied in memory order and read back as little-endian words, so bytes 28 11
    // give 0x1128 and 66 77 give 0x7766.
    std::memcpy(MB_DATA.InRegs.ID.DevAddr[0], rom, 8);
    RS_MsgTypeDef m = msg(1000, 4);
    ASSERT_EQ(MB_Process_Read_Input_Regs(&m), 1);
    EXPECT_EQ(m.ByteCnt, 8);
    EXPECT_EQ(m.MbData[0], 0x1128); // ROM byte 1 in the high byte
    EXPECT_EQ(m.MbData[3], 0x7766);

    MB_DATA.HoldRegs.rtc.status = 0xBEEF;
    // Input address 1443 is the last word of the image. Holding registers begin at input address
    // 1235, so this is holding register 208, the calendar status.
    m = msg(1443, 1);
    ASSERT_EQ(MB_Process_Read_Input_Regs(&m), 1);
    EXPECT_EQ(m.MbData[0], 0xBEEF);
}

// Every quantity a read may ask for, holding and input alike: the record
// gets exactly the requested words of the image, in order, and nothing past
// them (each quantity meets every remainder of the word copy's turns).
TEST_F(RegisterHandlers, ReadEveryQuantityCopiesExactlyItsWords)
{
    uint16_t *image = reinterpret_cast<uint16_t *>(&MB_DATA);
    // Every word gets a value of its own: the 1444 words run from 0x1000 in steps of 7 up to
    // 0x3775. None equals the 0xA55A filler used below, so a misplaced copy and an untouched word
    // are both recognisable.
    for (size_t i = 0; i < MB_IMAGE_WORDS; ++i) image[i] = static_cast<uint16_t>(0x1000u + i * 7u);
    struct Read {
        const char *what;
        uint8_t (*handler)(RS_MsgTypeDef *);
        uint16_t addr;
        const uint16_t *first;
    };
    // The expected source is worked out from the block sizes, not through the address lookup under
    // test. Holding register 3 lies after the input and coil blocks, at word 1210 + 25 + 3 = 1238.
    const Read reads[] = {
        {"holding from 3", MB_Process_Read_Hold_Regs, 3, image + MB_INREGS_WORDS + MB_COILS_WORDS + 3},
        {"input from 1001", MB_Process_Read_Input_Regs, 1001, image + 1001},
    };
    for (const Read &r : reads) {
        for (uint16_t q = 1; q <= MB_DATA_WORDS; ++q) {
            RS_MsgTypeDef m = msg(r.addr, q);
            // Fills the whole data area first, so that a single word written beyond the requested
            // quantity is noticed.
            std::fill(std::begin(m.MbData), std::end(m.MbData), uint16_t{0xA55A});
            ASSERT_EQ(r.handler(&m), 1) << r.what << ", " << q << " registers";
            // The largest read is 125 registers, or 250 bytes, so the cast to 8 bits loses
            // nothing.
            ASSERT_EQ(m.ByteCnt, static_cast<uint8_t>(2u * q)) << r.what << ", " << q << " registers";
            for (uint16_t k = 0; k < q; ++k) ASSERT_EQ(m.MbData[k], r.first[k]) << r.what << ", word " << k << " of " << q;
            for (uint16_t k = q; k < MB_DATA_WORDS; ++k)
                ASSERT_EQ(m.MbData[k], 0xA55A) << r.what << ", word " << k << " written by a read of " << q;
        }
    }
}

TEST_F(RegisterHandlers, ReadLimits)
{
    // A refused read keeps the byte count at the 77 set beforehand, while an accepted one replaces
    // it, even with 0 for an empty read. Start 65535 with 125 registers would wrap to 124 in 16
    // bits and seem to be inside the image, yet it must be refused.
    struct Case {
        bool input;
        uint16_t addr, qnt;
        uint8_t result;
        MB_ExceptionTypeDef ex;
        uint8_t byte_cnt;
    } cases[] = {
        {false, 0, 125, 1, ET_NO_ERRORS, 250},         {false, 0, 126, 0, ET_ILLEGAL_DATA_VALUE, 77},
        {false, 5, 0, 1, ET_NO_ERRORS, 0},             {false, 208, 2, 0, ET_ILLEGAL_DATA_ADDRESS, 77},
        {true, 1200, 1, 1, ET_NO_ERRORS, 2},           {true, 1444, 1, 0, ET_ILLEGAL_DATA_ADDRESS, 77},
        {true, 65535, 125, 0, ET_ILLEGAL_DATA_ADDRESS, 77},
    };
    for (const Case &c : cases) {
        RS_MsgTypeDef m = msg(c.addr, c.qnt, 77);
        m.MbData[0] = 0xABCD;
        const uint8_t r = c.input ? MB_Process_Read_Input_Regs(&m) : MB_Process_Read_Hold_Regs(&m);
        EXPECT_EQ(r, c.result) << c.addr << "/" << c.qnt;
        EXPECT_EQ(m.Except_Code, c.ex) << c.addr << "/" << c.qnt;
        EXPECT_EQ(m.ByteCnt, c.byte_cnt) << c.addr << "/" << c.qnt;
        if (!c.result) {
            EXPECT_EQ(m.MbData[0], 0xABCD) << "a refused read leaves the data alone";
        }
    }
}

TEST_F(RegisterHandlers, WriteSingleStoresTheValueField)
{
    // For a single write the quantity field holds the value. 0x8001 is far above any permitted
    // quantity, so storing it shows that no quantity limit is applied to it.
    RS_MsgTypeDef m = msg(100, 0x8001);
    ASSERT_EQ(MB_Process_Write_Single_Reg(&m), 1);
    EXPECT_EQ(MB_DATA.HoldRegs.set_hyst[0], 0x8001);

    m = msg(209, 7);
    EXPECT_EQ(MB_Process_Write_Single_Reg(&m), 0);
    EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_ADDRESS);
    // 209 is one past the last holding register. The calendar closes the block, so it is compared
    // with zeros to show that the refused write did not land in its tail.
    const MB_DataStructureTypeDef zero_tail{};
    EXPECT_EQ(std::memcmp(&MB_DATA.HoldRegs.rtc, &zero_tail.HoldRegs.rtc, sizeof zero_tail.HoldRegs.rtc), 0);
}

TEST_F(RegisterHandlers, WriteMultiple)
{
    // Registers 30 to 32 span two members: the last two setpoints and the first reserved word.
    // Ranges follow the flat layout and do not stop at member boundaries.
    RS_MsgTypeDef m = msg(30, 3, 6);
    m.MbData[0] = 21;
    m.MbData[1] = 22;
    m.MbData[2] = 23;
    ASSERT_EQ(MB_Process_Write_Miltuple_Regs(&m), 1);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[30], 21);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[31], 22);
    EXPECT_EQ(MB_DATA.HoldRegs.reserve[0], 23);

    // the byte-count test comes before the address test
    m = msg(5000, 2, 3);
    // Both faults are present here: 2 registers need 4 bytes, not 3, and 5000 lies outside the
    // block. The code returned tells which test ran first.
    EXPECT_EQ(MB_Process_Write_Miltuple_Regs(&m), 0);
    EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_VALUE);
    // 128 registers announce 256 bytes, which no byte count can carry
    m = msg(0, 128, 0);
    // Reduced to 8 bits, 256 would become 0 and match the byte count given, so the comparison has
    // to be made in a wider type.
    EXPECT_EQ(MB_Process_Write_Miltuple_Regs(&m), 0);
    EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_VALUE);
    // quantity 0, byte count 0: a normal reply that writes nothing
    m = msg(0, 0, 0);
    EXPECT_EQ(MB_Process_Write_Miltuple_Regs(&m), 1);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[0], 0);
    // past the end of the image: nothing written
    m = msg(207, 3, 6);
    m.MbData[0] = m.MbData[1] = m.MbData[2] = 9;
    // Registers 207 and 208 exist and only 209 does not. The range is checked as a whole before
    // anything is stored, so the valid part is not written either.
    EXPECT_EQ(MB_Process_Write_Miltuple_Regs(&m), 0);
    EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_ADDRESS);
    EXPECT_EQ(MB_DATA.HoldRegs.rtc.apply, 0);
}

TEST_F(RegisterHandlers, Accessors)
{
    // Starts from a failure code, so ET_NO_ERRORS below must have been written by the accessor.
    MB_ExceptionTypeDef ex = ET_SLAVE_DEVICE_FAILURE;
    EXPECT_EQ(MB_Holding_Write_Global(3, 1234), ET_NO_ERRORS);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[3], 1234);
    EXPECT_EQ(MB_Holding_Read_Global(3, &ex), 1234);
    EXPECT_EQ(ex, ET_NO_ERRORS);
    EXPECT_EQ(MB_Holding_Write_Global(209, 1), ET_ILLEGAL_DATA_ADDRESS);
    // The exception pointer may be null. The refusal then shows only as a returned 0.
    EXPECT_EQ(MB_Holding_Read_Global(300, nullptr), 0);

    // input addresses run on into the coil and holding blocks
    EXPECT_EQ(MB_Input_Write_Global(1235, 77), ET_NO_ERRORS);
    EXPECT_EQ(MB_DATA.HoldRegs.set_Temp[0], 77);
    EXPECT_EQ(MB_Input_Write_Global(1210, 0x0010), ET_NO_ERRORS);
    EXPECT_EQ(MB_DATA.Coils.coils[0].all, 0x0010);

    // 0 for a valid register that holds 0 and for a refused address alike
    EXPECT_EQ(MB_Input_Read_Global(5, &ex), 0);
    EXPECT_EQ(ex, ET_NO_ERRORS);
    EXPECT_EQ(MB_Input_Read_Global(1444, &ex), 0);
    EXPECT_EQ(ex, ET_ILLEGAL_DATA_ADDRESS);
}

} // namespace
