/* Modbus RTU master framing: encodes a request from a message record and
 * decodes a slave's response into it. Full image only (the lite image has
 * no master port). */
#ifndef MODBUS_MASTER_H
#define MODBUS_MASTER_H

#include <stdint.h>
#include "modbus_core.h"
#include "rs_message.h"

#ifdef __cplusplus
extern "C" {
#endif

/* RS_OK with the frame in the buffer, its length in RS_Message_Size and
 * its CRC in MbCRC; RS_COLLECT_MSG_ERR for a function 15/16 record with
 * more than 250 data bytes. */
RS_StatusTypeDef MB_Master_Collect_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg,
                                           uint8_t *modbus_uart_buff);

/* RS_OK, or RS_PARSE_MSG_ERR on a CRC mismatch or a body that would run
 * past the data area or the buffer. The response is not matched against
 * the request's address. */
RS_StatusTypeDef MB_Master_Parse_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg,
                                         uint8_t *modbus_uart_buff);

#ifdef __cplusplus
}
#endif

#endif
