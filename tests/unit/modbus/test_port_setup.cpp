// Modbus port set-up and the hooks that route a port to the slave or the
// master framing.
#include "mb_test_support.h"

using namespace mbtest;

namespace {

class PortSetup : public ::testing::Test {
protected:
    void SetUp() override { reset_stack(); }
    SimBoard sim;
};

TEST_F(PortSetup, FirstInitDefaults)
{
    RS_HandleTypeDef h{};
    EXPECT_EQ(MODBUS_FirstInit(nullptr, sim.huart(), sim.htim()), HAL_ERROR);
    EXPECT_EQ(MODBUS_FirstInit(&h, nullptr, sim.htim()), HAL_ERROR);
    // Wipes the table first, so the vendor name found at the end can only have come from
    // MODBUS_FirstInit.
    std::memset(&MB_DEVID, 0, sizeof MB_DEVID);
    ASSERT_EQ(MODBUS_FirstInit(&h, sim.huart(), sim.htim()), HAL_OK);
    EXPECT_EQ(h.ID, 3);
    EXPECT_EQ(h.sRS_Timeout, 5000);
    EXPECT_EQ(h.sRS_Mode, RS_SLAVE_ALWAYS_WAIT);
    // The port works on the shared RS_Buffer; the caller supplies none.
    EXPECT_EQ(h.pBufferPtr, RS_Buffer);
    EXPECT_EQ(h.RS_STATUS, RS_OK);
    EXPECT_EQ(MB_DEVID.VendorName.length, 7u) << "identification objects set up";
}

TEST_F(PortSetup, ConfigAddressRange)
{
    RS_HandleTypeDef h{};
    ASSERT_EQ(MODBUS_FirstInit(&h, sim.huart(), sim.htim()), HAL_OK);
    // Addresses 1 to 247 are usable by a slave. A refused call must change nothing, which is why
    // the timeout is checked too: the 1234 passed along must not be stored.
    for (uint8_t bad : {0, 248, 255}) {
        EXPECT_EQ(MODBUS_Config(&h, bad, 1234, 0), HAL_ERROR) << int(bad);
        EXPECT_EQ(h.ID, 3);
        EXPECT_EQ(h.sRS_Timeout, 5000);
        EXPECT_EQ(h.sRS_Mode, RS_SLAVE_ALWAYS_WAIT);
    }
    EXPECT_EQ(MODBUS_Config(&h, 247, 1234, 0), HAL_OK);
    EXPECT_EQ(h.ID, 247);
    EXPECT_EQ(h.sRS_Timeout, 1234);
    // A last argument of 1 makes the port a master. The address passed in is then not kept: 17 is
    // given and the ID becomes 0.
    EXPECT_EQ(MODBUS_Config(&h, 17, 5000, 1), HAL_OK);
    EXPECT_EQ(h.ID, 0);
    EXPECT_EQ(h.sRS_Mode, RS_MASTER_REQUEST);
    EXPECT_EQ(MODBUS_Config(nullptr, 3, 5000, 0), HAL_ERROR);
}

TEST_F(PortSetup, SlaveStart)
{
    sim.route(0, &hmodbus1);
    ASSERT_EQ(MODBUS_FirstInit(&hmodbus1, sim.huart(), sim.htim()), HAL_OK);
    ASSERT_EQ(MODBUS_Config(&hmodbus1, 3, 5000, 1), HAL_OK);
    EXPECT_EQ(MODBUS_SlaveStart(&hmodbus1, nullptr), HAL_ERROR) << "a master port is not started as a slave";
    // The refusal comes before reception is armed, so the port can still be configured as a slave
    // and started below.
    EXPECT_EQ(hmodbus1.f.RX_Busy, 0u);
    EXPECT_EQ(MODBUS_SlaveStart(nullptr, nullptr), HAL_ERROR);

    ASSERT_EQ(MODBUS_Config(&hmodbus1, 3, 5000, 0), HAL_OK);
    // Puts diagnostics into a state that differs from the reset one, so that the start has
    // something to undo.
    MB_DIAG.DeviceMode = MODBUS_LISTEN_ONLY_MODE;
    MB_DIAG.Counters.BusMessage = 9;
    ASSERT_EQ(MODBUS_SlaveStart(&hmodbus1, nullptr), HAL_OK);
    // With no record given, the port decodes into the shared MODBUS_MSG.
    EXPECT_EQ(hmodbus1.pMessagePtr, &MODBUS_MSG);
    EXPECT_EQ(hmodbus1.f.RX_Busy, 1u);
    EXPECT_EQ(hmodbus1.RS_STATUS, RS_OK);
    EXPECT_EQ(MB_DIAG.DeviceMode, MODBUS_NORMAL_MODE) << "diagnostics reset";
    EXPECT_EQ(MB_DIAG.Counters.BusMessage, 0);

    // a second start finds reception armed
    EXPECT_EQ(MODBUS_SlaveStart(&hmodbus1, nullptr), HAL_ERROR);
    // The failed second start is visible in the handle as well, whose status goes from RS_OK to
    // RS_BUSY.
    EXPECT_EQ(hmodbus1.RS_STATUS, RS_BUSY);
}

TEST_F(PortSetup, SlaveStartWithOwnRecord)
{
    RS_MsgTypeDef own{};
    sim.route(0, &hmodbus1);
    ASSERT_EQ(MODBUS_FirstInit(&hmodbus1, sim.huart(), sim.htim()), HAL_OK);
    ASSERT_EQ(MODBUS_SlaveStart(&hmodbus1, &own), HAL_OK);
    // The handle keeps the address of the caller's record, not a copy, so each received request
    // shows up in `own`.
    EXPECT_EQ(hmodbus1.pMessagePtr, &own);
    MB_DATA.InRegs.num_Tsens = 4;
    // The request reads one input register at 0x04B0, which is 1200, the place of num_Tsens. The
    // reply carries its value 4 high byte first.
    EXPECT_EQ(sim.exchange(with_crc({0x03, 0x04, 0x04, 0xB0, 0x00, 0x01})), with_crc({0x03, 0x04, 0x02, 0x00, 0x04}));
    EXPECT_EQ(own.Addr, 1200);
}

TEST_F(PortSetup, HooksRouteByMode)
{
    FramePort p;
    // A read response with two registers, 9 bytes in all. A function 3 request always has 8, so
    // the same bytes give a different result in each mode.
    const Bytes response = {0x03, 0x03, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x19, 0xF0};
    p.load(response);

    // a slave port decodes it as a request: too long for function 3
    p.h.sRS_Mode = RS_SLAVE_ALWAYS_WAIT;
    EXPECT_EQ(RS_Parse_Message(&p.h, &p.msg, p.buf), RS_PARSE_MSG_ERR);
    // a master port decodes it as a response
    p.h.sRS_Mode = RS_MASTER_REQUEST;
    EXPECT_EQ(RS_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
    EXPECT_EQ(p.msg.MbData[0], 20);
    EXPECT_EQ(RS_Response(&p.h, &p.msg), RS_ERR) << "a master port answers nothing";

    // One record is encoded in both directions. As a request it yields start and quantity; as a
    // reply it yields the byte count, which is 0, and no data.
    RS_MsgTypeDef m{};
    m.MbAddr = 3;
    m.FuncCode = FC_R_HOLD_REGS;
    m.Qnt = 2;
    m.ByteCnt = 0;
    EXPECT_EQ(RS_Collect_Message(&p.h, &m, p.buf), RS_OK);
    EXPECT_EQ(p.frame(), (Bytes{0x03, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC5, 0xE9})) << "a request";
    // Any mode other than master would be hard to test one by one; this one shows that RS_RESERVED
    // takes the slave path.
    p.h.sRS_Mode = RS_RESERVED;
    EXPECT_EQ(RS_Collect_Message(&p.h, &m, p.buf), RS_OK);
    EXPECT_EQ(p.frame(), with_crc({0x03, 0x03, 0x00})) << "a reply";

    EXPECT_EQ(RS_Parse_Message(nullptr, &p.msg, p.buf), RS_ERR);
    EXPECT_EQ(RS_Collect_Message(nullptr, &m, p.buf), RS_ERR);
    EXPECT_EQ(RS_Response(nullptr, &m), RS_ERR);
}

} // namespace
