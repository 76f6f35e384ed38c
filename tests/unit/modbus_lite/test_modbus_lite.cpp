// The stack in valvenode_lite: no master framing, and the register handlers
// resolving against the shorter image (no calendar blocks).
#include "../modbus/mb_test_support.h"

#include "modbus_regs.h"
#include "modbus_slave.h"

using namespace mbtest;

namespace {

TEST(ModbusLite, HooksRefuseAMasterPort)
{
    FramePort p;
    p.load({0x03, 0x03, 0x04, 0x00, 0x14, 0x00, 0x0A, 0x19, 0xF0});
    RS_MsgTypeDef m{};
    m.MbAddr = 3;
    m.FuncCode = FC_R_HOLD_REGS;
    m.Qnt = 2;
    for (uint8_t mode : {3, 4}) {
        p.h.sRS_Mode = static_cast<RS_ModeTypeDef>(mode);
        EXPECT_EQ(RS_Parse_Message(&p.h, &p.msg, p.buf), RS_ERR) << int(mode);
        EXPECT_EQ(RS_Collect_Message(&p.h, &m, p.buf), RS_ERR) << int(mode);
        EXPECT_EQ(RS_Response(&p.h, &m), RS_ERR) << int(mode);
    }
    // slave ports work as in the full image
    p.h.sRS_Mode = RS_SLAVE_ALWAYS_WAIT;
    p.load({0x03, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xE8});
    EXPECT_EQ(RS_Parse_Message(&p.h, &p.msg, p.buf), RS_OK);
}

// A master request on this image cannot be built: nothing is sent and the
// port is left idle.
TEST(ModbusLite, MasterRequestFailsCleanly)
{
    reset_stack();
    SimBoard sim;
    RS_HandleTypeDef master{};
    uint8_t buf[RS_MSG_SIZE_MAX] = {};
    sim.route(1, &master);
    ASSERT_EQ(MODBUS_FirstInit(&master, sim.huart(1), sim.htim(1)), HAL_OK);
    master.pBufferPtr = buf;
    ASSERT_EQ(MODBUS_Config(&master, 0, 5000, 1), HAL_OK);
    RS_MsgTypeDef m{};
    m.MbAddr = 3;
    m.FuncCode = FC_R_HOLD_REGS;
    m.Qnt = 1;
    EXPECT_EQ(RS_Master_Request(&master, &m, nullptr), RS_ERR);
    EXPECT_EQ(master.f.RS_Busy, 0u);
    EXPECT_EQ(master.f.RX_Busy, 0u);
    sim.run_for(600 * vn::sim::kMs);
    EXPECT_TRUE(sim.line(1).transmitted().empty());
}

TEST(ModbusLite, HandlersUseTheShorterImage)
{
    reset_stack();
    RS_MsgTypeDef m{};
    m.Addr = 200;
    m.Qnt = 7;
    EXPECT_EQ(MB_Process_Write_Single_Reg(&m), 0);
    EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_ADDRESS);
    m.Addr = 199;
    EXPECT_EQ(MB_Process_Write_Single_Reg(&m), 1);
    EXPECT_EQ(MB_DATA.HoldRegs.reserve1[67], 7);

    MB_DATA.Coils.coils[0].all = 0x1234;
    m = RS_MsgTypeDef{};
    m.Addr = 1201;
    m.Qnt = 1;
    ASSERT_EQ(MB_Process_Read_Input_Regs(&m), 1);
    EXPECT_EQ(m.MbData[0], 0x1234) << "input 1201 is coil word 0";
    m.Addr = 1425;
    m.Qnt = 2;
    EXPECT_EQ(MB_Process_Read_Input_Regs(&m), 0);
    EXPECT_EQ(m.Except_Code, ET_ILLEGAL_DATA_ADDRESS);

    MB_ExceptionTypeDef ex = ET_NO_ERRORS;
    EXPECT_EQ(MB_Holding_Read_Global(200, &ex), 0);
    EXPECT_EQ(ex, ET_ILLEGAL_DATA_ADDRESS);
}

// The slave answers end to end on the lite image as well.
TEST(ModbusLite, SlaveAnswersOnTheBoard)
{
    reset_stack();
    SimBoard sim;
    sim.start_slave(&hmodbus1);
    MB_DATA.InRegs.num_Tsens = 2;
    EXPECT_EQ(sim.exchange(with_crc({0x03, 0x04, 0x04, 0xB0, 0x00, 0x01})), with_crc({0x03, 0x04, 0x02, 0x00, 0x02}));
    EXPECT_EQ(sim.exchange(with_crc({0x03, 0x06, 0x00, 0xC8, 0x00, 0x01})), with_crc({0x03, 0x86, 0x02}));
}

} // namespace
