/* Register handlers: read holding (03) and input (04) registers, write a
 * single (06) and multiple (16) holding registers, and single-register
 * accessors for application code. Every range resolves through the
 * register map (modbus_data.h). */
#ifndef MODBUS_REGS_H
#define MODBUS_REGS_H

#include <stdint.h>
#include "modbus_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handlers: 1 when the record holds a normal reply, 0 when Except_Code
 * holds the exception. */
uint8_t MB_Process_Read_Input_Regs(RS_MsgTypeDef *modbus_msg);
uint8_t MB_Process_Read_Hold_Regs(RS_MsgTypeDef *modbus_msg);
uint8_t MB_Process_Write_Single_Reg(RS_MsgTypeDef *modbus_msg);
uint8_t MB_Process_Write_Miltuple_Regs(RS_MsgTypeDef *modbus_msg);

/* Accessors by Modbus address (same address rules as the handlers). The
 * readers return 0 on a refused address; Exception (may be null) tells. */
MB_ExceptionTypeDef MB_Input_Write_Global(uint16_t Addr, uint16_t WriteVal);
uint16_t MB_Input_Read_Global(uint16_t Addr, MB_ExceptionTypeDef *Exception);
MB_ExceptionTypeDef MB_Holding_Write_Global(uint16_t Addr, uint16_t WriteVal);
uint16_t MB_Holding_Read_Global(uint16_t Addr, MB_ExceptionTypeDef *Exception);

#ifdef __cplusplus
}
#endif

#endif
