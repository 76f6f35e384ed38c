/* Modbus RTU slave: request framing (decode a received frame into the
 * message record, build the reply frame over it in the same buffer) and
 * the dispatch of a decoded request to its handler. */
#ifndef MODBUS_SLAVE_H
#define MODBUS_SLAVE_H

#include <stdint.h>
#include "modbus_core.h"
#include "rs_message.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length, CRC included, that a request with the record's FuncCode and
 * ByteCnt must have. */
int MB_Define_Size_of_Function(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg);

/* Decodes the RS_Message_Size bytes received so far. RS_OK: decoded (a CRC
 * mismatch is RS_OK with bit 7 of FuncCode set); RS_SKIP: a request with
 * bit 7 set in its function byte, or incomplete (RX_Continue set);
 * RS_PARSE_MSG_ERR: too long, byte count above 250, or a buffer filled
 * without completing the frame. A frame continued across idle gaps keeps
 * its bytes together while they can still be one request; a piece after a
 * gap that is a whole request for this port (or a broadcast), or that
 * starts one when the bytes together can no longer be one, becomes the
 * frame, moved to the start of the buffer, and the stale bytes before it
 * are dropped (one communication error). */
RS_StatusTypeDef MB_Slave_Parse_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg,
                                        uint8_t *modbus_uart_buff);

/* Writes the reply frame (echo, data or exception) into the buffer, its
 * length into RS_Message_Size and its CRC into MbCRC. RS_COLLECT_MSG_ERR:
 * no frame could be built. */
RS_StatusTypeDef MB_Slave_Collect_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg,
                                          uint8_t *modbus_uart_buff);

/* Processes a decoded request: counting, address and mode checks, the
 * handler, and the reply (or the re-arming of reception). */
RS_StatusTypeDef MB_Slave_Response(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg);

#ifdef __cplusplus
}
#endif

#endif
