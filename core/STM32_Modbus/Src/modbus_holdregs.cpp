/* Holding registers: read (03), write single (06) and write multiple (16)
 * handlers, and single-register accessors. */
#include "modbus_regs.h"

#include "modbus_data.h"
#include "modbus_regs_access.h"

extern "C" {

// Carries out holding register requests by passing the register type to shared access helpers; the
// writes resolve Addr to a storage pointer first and store only if that succeeds.
uint8_t MB_Process_Read_Hold_Regs(RS_MsgTypeDef *modbus_msg)
{
    return MB_Regs_Read_To_Msg(modbus_msg, MB_REG_TYPE_HOLDING);
}

uint8_t MB_Process_Write_Single_Reg(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    uint16_t *reg = nullptr;
    // The lookup result becomes Except_Code, so a refused address leaves the registers untouched
    // and gives the dispatcher its exception code.
    modbus_msg->Except_Code = MB_DefineRegistersAddress(&reg, modbus_msg->Addr, 1u, MB_REG_TYPE_HOLDING);
    if (modbus_msg->Except_Code != ET_NO_ERRORS) return 0u;
    *reg = modbus_msg->Qnt; /* the value field of the request */
    return 1u;
}

uint8_t MB_Process_Write_Miltuple_Regs(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    // Three registers need six bytes. The 32-bit product cannot wrap, so a quantity of 0x8001
    // gives 65538, not 2, and is refused.
    if (static_cast<uint32_t>(modbus_msg->ByteCnt) != 2u * static_cast<uint32_t>(modbus_msg->Qnt)) {
        modbus_msg->Except_Code = ET_ILLEGAL_DATA_VALUE;
        return 0u;
    }
    uint16_t *regs = nullptr;
    modbus_msg->Except_Code =
        MB_DefineRegistersAddress(&regs, modbus_msg->Addr, modbus_msg->Qnt, MB_REG_TYPE_HOLDING);
    if (modbus_msg->Except_Code != ET_NO_ERRORS) return 0u;

    // The slave parser has already joined the wire bytes into words, so no byte swapping is
    // needed.
    MB_Copy_Words(regs, modbus_msg->MbData, modbus_msg->Qnt);
    return 1u;
}

MB_ExceptionTypeDef MB_Holding_Write_Global(uint16_t Addr, uint16_t WriteVal)
{
    return MB_Reg_Write_One(MB_REG_TYPE_HOLDING, Addr, WriteVal);
}

uint16_t MB_Holding_Read_Global(uint16_t Addr, MB_ExceptionTypeDef *Exception)
{
    return MB_Reg_Read_One(MB_REG_TYPE_HOLDING, Addr, Exception);
}

} /* extern "C" */
