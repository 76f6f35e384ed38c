// Diagnostics: counters and their limits, the diagnostic register, listen-
// only mode and the function 08 sub-functions.
#include "mb_test_support.h"

using namespace mbtest;

namespace {

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override { reset_stack(); }

    // The sub-function goes in the first data word and its argument in the second. The handler
    // writes its answer over the same two words.
    static RS_MsgTypeDef request(uint16_t sub, uint16_t data)
    {
        RS_MsgTypeDef m{};
        m.MbAddr = 3;
        m.FuncCode = FC_R_DIAGNOSTICS;
        m.MbData[0] = sub;
        m.MbData[1] = data;
        return m;
    }
    // Runs sub-function `sub`; returns the reply data, or -1 when no normal reply.
    static int run(uint16_t sub, uint16_t data = 0)
    {
        RS_MsgTypeDef m = request(sub, data);
        // The result is an int so that -1 cannot collide with reply data, which ranges from 0 to
        // 65535. It stands for silence and for an exception alike, so tests that must tell the two
        // apart call the handler themselves.
        if (!MB_Process_Diagnostics(&m)) return -1;
        EXPECT_EQ(m.MbData[0], sub);
        EXPECT_EQ(m.ByteCnt, 4);
        return m.MbData[1];
    }
};

TEST_F(Diagnostics, EachCounterAnswersItsSubFunction)
{
    struct Case {
        void (*count)(void);
        uint16_t sub;
    } cases[] = {
        {MB_Diagnostics_BusMessageCnt, 11},       {MB_Diagnostics_CommunicationErrorCnt, 12},
        {MB_Diagnostics_ExceptionErrorCnt, 13},   {MB_Diagnostics_SlaveMessageCnt, 14},
        {MB_Diagnostics_SlaveNoResponseCnt, 15},  {MB_Diagnostics_SlaveNAKCnt, 16},
        {MB_Diagnostics_SlaveBusyCnt, 17},        {MB_Diagnostics_CharacterOverrunCnt, 18},
    };
    // Counter i is bumped i + 1 times, so the eight values are 1 to 8 and all differ. A
    // sub-function wired to the wrong counter would then return a wrong number.
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        for (unsigned n = 0; n <= i; ++n) cases[i].count();
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) EXPECT_EQ(run(cases[i].sub), int(i + 1)) << cases[i].sub;
    EXPECT_EQ(run(2), 0x0001) << "the overrun count set the overrun flag";
}

TEST_F(Diagnostics, CounterLimits)
{
    // All four start at the 16-bit maximum, so a single further count shows whether a counter
    // wraps to 0 or holds at 65535. Only the bus message counter is expected to wrap.
    MB_DIAG.Counters.BusMessage = 65535;
    MB_DIAG.Counters.BusCommunicationErr = 65535;
    MB_DIAG.Counters.SlaveNoResponse = 65535;
    MB_DIAG.Counters.BusCharacterOverrun = 65535;
    MB_Diagnostics_BusMessageCnt();
    MB_Diagnostics_CommunicationErrorCnt();
    MB_Diagnostics_SlaveNoResponseCnt();
    MB_Diagnostics_CharacterOverrunCnt();
    EXPECT_EQ(MB_DIAG.Counters.BusMessage, 0) << "wraps";
    EXPECT_EQ(MB_DIAG.Counters.BusCommunicationErr, 65535) << "stays";
    EXPECT_EQ(MB_DIAG.Counters.SlaveNoResponse, 65535);
    EXPECT_EQ(MB_DIAG.Counters.BusCharacterOverrun, 65535);
    EXPECT_EQ(MB_DIAG.DiagnosticRegister, 0) << "the flag is set only while the overrun counter counts";
}

TEST_F(Diagnostics, RegisterBits)
{
    vn::sim::Board board{vn::sim::Board::Options{}}; // WriteBit masks interrupts around its update
    // An accepted write returns the bit number and a refused one returns 0, so bit 0 itself cannot
    // be written. The refused numbers 0, 16 and -1 must leave the register at 0.
    EXPECT_EQ(MB_Diagnostics_WriteBit(0, 1), 0);
    EXPECT_EQ(MB_Diagnostics_WriteBit(16, 1), 0);
    EXPECT_EQ(MB_Diagnostics_WriteBit(-1, 1), 0);
    EXPECT_EQ(MB_DIAG.DiagnosticRegister, 0);
    EXPECT_EQ(MB_Diagnostics_WriteBit(5, 1), 5);
    EXPECT_EQ(run(2), 0x0020);
    // Any nonzero value sets the bit to 1: 7 must not spill into neighbouring bits, which the
    // final register value confirms.
    EXPECT_EQ(MB_Diagnostics_WriteBit(15, 7), 15);
    EXPECT_EQ(MB_Diagnostics_GetBit(15), 1);
    EXPECT_EQ(MB_Diagnostics_WriteBit(5, 0), 5);
    EXPECT_EQ(MB_Diagnostics_GetBit(5), 0);
    EXPECT_EQ(MB_Diagnostics_GetBit(16), 0);
    // Bit 5 has been cleared again, so only bit 15 remains.
    EXPECT_EQ(MB_DIAG.DiagnosticRegister, 0x8000);
    EXPECT_FALSE(board.cpu().primask());
}

TEST_F(Diagnostics, QueryRestartAndClear)
{
    // Sub-function 0 returns its data word unchanged.
    EXPECT_EQ(run(0, 0x1234), 0x1234);

    // Bits 5 and 0 are set by hand so that the two restart variants can be told apart. The
    // counters are cleared with data 0 as well; the data word decides only what happens to the
    // register.
    MB_DIAG.DiagnosticRegister = 0x0021;
    MB_Diagnostics_SlaveMessageCnt();
    EXPECT_EQ(run(1, 0x0000), 0x0000);
    EXPECT_EQ(MB_DIAG.DiagnosticRegister, 0x0021) << "restart with data 0 keeps the register";
    EXPECT_EQ(MB_DIAG.Counters.SlaveMessage, 0);
    EXPECT_EQ(run(1, 0xFF00), 0xFF00);
    EXPECT_EQ(MB_DIAG.DiagnosticRegister, 0x0000) << "restart with 0xFF00 clears it";

    // Bits 6 and 0. Sub-function 20 clears the overrun counter and its flag in bit 0 but keeps
    // other bits, so 0x0041 becomes 0x0040. Sub-function 10 then clears the whole register
    // together with the counters.
    MB_DIAG.DiagnosticRegister = 0x0041;
    MB_Diagnostics_CharacterOverrunCnt();
    EXPECT_EQ(run(20), 0);
    EXPECT_EQ(MB_DIAG.Counters.BusCharacterOverrun, 0);
    EXPECT_EQ(MB_DIAG.DiagnosticRegister, 0x0040);
    MB_Diagnostics_ExceptionErrorCnt();
    EXPECT_EQ(run(10), 0);
    EXPECT_EQ(MB_DIAG.DiagnosticRegister, 0);
    EXPECT_EQ(MB_DIAG.Counters.BusExceptionErr, 0);
}

TEST_F(Diagnostics, ListenOnlyServesOnlyRestart)
{
    EXPECT_EQ(run(4), -1) << "entering listen-only is not answered";
    EXPECT_EQ(MB_GetDeviceMode(), MODBUS_LISTEN_ONLY_MODE);
    // Gives sub-function 10 something to clear: a count still at 1 afterwards proves that it was
    // not run.
    MB_Diagnostics_BusMessageCnt();
    RS_MsgTypeDef m = request(10, 0);
    m.Except_Code = ET_NO_ERRORS;
    EXPECT_EQ(MB_Process_Diagnostics(&m), 0);
    EXPECT_EQ(m.FuncCode, FC_R_DIAGNOSTICS) << "silence, not an exception";
    EXPECT_EQ(MB_DIAG.Counters.BusMessage, 1) << "sub-function 10 did not run";
    // Restart is the way out of listen-only mode: it gets a normal reply and switches the device
    // back to normal mode.
    EXPECT_EQ(run(1, 0x0000), 0x0000);
    EXPECT_EQ(MB_GetDeviceMode(), MODBUS_NORMAL_MODE);
}

TEST_F(Diagnostics, UnservedSubFunctionsAreIllegal)
{
    for (uint16_t sub : {3, 5, 9, 19, 21, 0xFFFF}) {
        RS_MsgTypeDef m = request(sub, 0);
        EXPECT_EQ(MB_Process_Diagnostics(&m), 0) << sub;
        // Here the handler replaces the function code with its exception form. In listen-only mode
        // the code stays as it was, and that difference marks a refusal to be answered from one to
        // be kept silent.
        EXPECT_EQ(m.FuncCode, FC_ERR_R_DIAGNOSTIC) << sub;
        EXPECT_EQ(m.Except_Code, ET_ILLEGAL_FUNCTION) << sub;
    }
}

} // namespace
