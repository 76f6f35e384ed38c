/* Modbus port set-up and the message hooks that join the serial transport
 * to the Modbus framing: a slave port routes to the slave framing and
 * dispatch, a master port to the master framing. */
#ifndef MODBUS_H
#define MODBUS_H

#include <stdint.h>
#include "modbus_core.h"
#include "rs_message.h"
#include "vn_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MODBUS_DEFAULT_ID      3u
#define MODBUS_DEFAULT_TIMEOUT 5000u /* watchdog counts of 0.1 ms: 500 ms */
#define MODBUS_MAX_SLAVE_ID    247u

/* The slave port (USART1, TIM2) and its default message record. */
extern RS_HandleTypeDef hmodbus1;
extern RS_MsgTypeDef MODBUS_MSG;

/* Binds the port to its UART and timer with the defaults: address 3,
 * watchdog 5000 counts, slave mode, the transport's default buffer. */
HAL_StatusTypeDef MODBUS_FirstInit(RS_HandleTypeDef *hmodbus, UART_HandleTypeDef *huart, TIM_HandleTypeDef *htim);
/* Slave (master 0) with address 1..247, or master (address 0). */
HAL_StatusTypeDef MODBUS_Config(RS_HandleTypeDef *hmodbus, uint8_t ID, uint16_t Timeout, uint8_t master);
/* Resets the diagnostics and arms reception with modbus_msg (MODBUS_MSG
 * when null). Refused on a master port. */
HAL_StatusTypeDef MODBUS_SlaveStart(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg);

/* RS_Parse_Message, RS_Collect_Message and RS_Response: see rs_message.h. */

#ifdef __cplusplus
}
#endif

#endif
