/* The Modbus data image MB_DATA and the resolution of request ranges into
 * it. The image is flat: a range resolves by pointer arithmetic from the
 * start of its table and may run on into the tables after it, as long as it
 * stays inside the image. */
#ifndef MODBUS_DATA_H
#define MODBUS_DATA_H

#include <stdint.h>
#include "modbus_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MB_MAX_REGS_PER_REQUEST  125u
#define MB_MAX_COILS_PER_REQUEST 2000u
#define MB_COIL_WINDOW           1000u

#define MB_REG_TYPE_HOLDING 0u
#define MB_REG_TYPE_INPUT   1u

MB_ExceptionTypeDef MB_Check_Address_For_Arr(uint16_t Addr, uint16_t Qnt, uint16_t R_ARR_ADDR, uint16_t R_ARR_NUMB);
MB_ExceptionTypeDef MB_DefineRegistersAddress(uint16_t **pRegs, uint16_t Addr, uint16_t Qnt, uint8_t RegisterType);
MB_ExceptionTypeDef MB_DefineCoilsAddress(uint16_t **pCoils, uint16_t Addr, uint16_t Qnt, uint16_t *start_shift,
                                          uint8_t WriteFlag);

/* Main-loop changes of a few bits of a coil word (relay, connection and
 * command bits) are read-modify-writes; the slave port writes coils from its
 * serial interrupt. A main-loop update is bracketed by MB_Coils_Lock and
 * MB_Coils_Unlock, which mask interrupts for the few instructions of the
 * update and restore the previous mask state. MB_Coil_Word_Update does the
 * whole bracketed update of one word. */
uint32_t MB_Coils_Lock(void);
void MB_Coils_Unlock(uint32_t saved);
void MB_Coil_Word_Update(uint16_t *word, uint16_t clear_bits, uint16_t set_bits);

#ifdef __cplusplus
}
#endif

#endif
