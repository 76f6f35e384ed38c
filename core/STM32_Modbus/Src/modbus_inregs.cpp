/* Input registers: read handler (04) and single-register accessors. */
#include "modbus_regs.h"

#include "modbus_data.h"
#include "modbus_regs_access.h"

extern "C" {

// Serves input registers through the same shared helpers as holding registers, with the input type
// selecting the table; writing is offered to local code, not as a bus request.
uint8_t MB_Process_Read_Input_Regs(RS_MsgTypeDef *modbus_msg)
{
    return MB_Regs_Read_To_Msg(modbus_msg, MB_REG_TYPE_INPUT);
}

MB_ExceptionTypeDef MB_Input_Write_Global(uint16_t Addr, uint16_t WriteVal)
{
    return MB_Reg_Write_One(MB_REG_TYPE_INPUT, Addr, WriteVal);
}

uint16_t MB_Input_Read_Global(uint16_t Addr, MB_ExceptionTypeDef *Exception)
{
    return MB_Reg_Read_One(MB_REG_TYPE_INPUT, Addr, Exception);
}

} /* extern "C" */
