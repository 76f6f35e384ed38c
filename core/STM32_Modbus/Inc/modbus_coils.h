/* Coil handlers: read coils (01), write a single coil (05) and multiple
 * coils (15), and single-coil accessors for application code. Coils lie 16
 * to a word in the image (coil n: bit n mod 16 of word n div 16) and travel
 * 8 to a byte on the wire, the lowest address in bit 0. */
#ifndef MODBUS_COILS_H
#define MODBUS_COILS_H

#include <stdint.h>
#include "modbus_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MB_ENUM8 {
    SET_COIL = 0,
    RESET_COIL = 1,
    TOOGLE_COIL = 2
} MB_CoilsOpTypeDef;

/* Handlers: 1 when the record holds a normal reply, 0 when Except_Code
 * holds the exception. */
uint8_t MB_Process_Read_Coils(RS_MsgTypeDef *modbus_msg);
uint8_t MB_Process_Write_Single_Coil(RS_MsgTypeDef *modbus_msg);
uint8_t MB_Process_Write_Miltuple_Coils(RS_MsgTypeDef *modbus_msg);

/* Sets, clears or inverts coil Addr (main loop: the word is updated with
 * the slave port's interrupt held off). */
MB_ExceptionTypeDef MB_Coil_Write_Global(uint16_t Addr, MB_CoilsOpTypeDef WriteVal);
/* The coil word ANDed with the coil's bit: non-zero when set; 0 on a
 * refused address (Exception, may be null, tells). */
uint16_t MB_Coil_Read_Global(uint16_t Addr, MB_ExceptionTypeDef *Exception);

#ifdef __cplusplus
}
#endif

#endif
