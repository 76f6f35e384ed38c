/* Modbus port set-up and the transport's message hooks. */
#include "modbus.h"

#include "modbus_devid.h"
#include "modbus_diag.h"
#include "modbus_master.h"
#include "modbus_slave.h"

extern "C" {

RS_HandleTypeDef hmodbus1;
RS_MsgTypeDef MODBUS_MSG;

// Any mode byte from 3 up counts as master; 0, 1 and 2 take the slave path, so a zeroed handle
// does too.
static bool is_master_port(const RS_HandleTypeDef *hmodbus) { return hmodbus->sRS_Mode >= RS_MASTER_REQUEST; }

HAL_StatusTypeDef MODBUS_FirstInit(RS_HandleTypeDef *hmodbus, UART_HandleTypeDef *huart, TIM_HandleTypeDef *htim)
{
    if (!hmodbus || !huart) return HAL_ERROR;
    MB_DeviceInentificationInit();
    hmodbus->ID = MODBUS_DEFAULT_ID;
    hmodbus->sRS_Timeout = MODBUS_DEFAULT_TIMEOUT;
    hmodbus->sRS_Mode = RS_SLAVE_ALWAYS_WAIT;
    // The null buffer selects RS_Buffer, which all ports bound this way share; a port running
    // beside another needs its own buffer through RS_Init.
    hmodbus->RS_STATUS = RS_Init(hmodbus, huart, htim, nullptr);
    return hmodbus->RS_STATUS == RS_OK ? HAL_OK : HAL_ERROR;
}

// Changes only the handle's fields; reception is not armed here. In master mode ID is ignored.
HAL_StatusTypeDef MODBUS_Config(RS_HandleTypeDef *hmodbus, uint8_t ID, uint16_t Timeout, uint8_t master)
{
    if (!hmodbus) return HAL_ERROR;
    if (master) {
        hmodbus->ID = 0u;
    } else {
        // Checked before any field is written, so a refused address such as 0 or 248 leaves the
        // handle as it was.
        if (ID < 1u || ID > MODBUS_MAX_SLAVE_ID) return HAL_ERROR;
        hmodbus->ID = ID;
    }
    // 0 turns the watchdog off, and RS_Master_Request refuses a master port without one.
    hmodbus->sRS_Timeout = Timeout;
    hmodbus->sRS_Mode = master ? RS_MASTER_REQUEST : RS_SLAVE_ALWAYS_WAIT;
    return HAL_OK;
}

HAL_StatusTypeDef MODBUS_SlaveStart(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg)
{
    if (!hmodbus || is_master_port(hmodbus)) return HAL_ERROR;
    // Done before reception is armed, so that the first frame is counted from zero. It also
    // returns the device to normal mode.
    MB_DiagnosticsInit();
    hmodbus->RS_STATUS = RS_Receive_IT(hmodbus, modbus_msg ? modbus_msg : &MODBUS_MSG);
    return hmodbus->RS_STATUS == RS_OK ? HAL_OK : HAL_ERROR;
}

/* ---- hooks -------------------------------------------------------------- */
RS_StatusTypeDef RS_Parse_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg, uint8_t *modbus_uart_buff)
{
    if (!hmodbus) return RS_ERR;
    // The mode is read on each call, so the framing follows the port's current role.
    if (!is_master_port(hmodbus)) return MB_Slave_Parse_Message(hmodbus, modbus_msg, modbus_uart_buff);
#ifndef VALVENODE_LITE
    return MB_Master_Parse_Message(hmodbus, modbus_msg, modbus_uart_buff);
#else
    return RS_ERR; /* this image has no master framing */
#endif
}

RS_StatusTypeDef RS_Collect_Message(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg, uint8_t *modbus_uart_buff)
{
    if (!hmodbus) return RS_ERR;
    if (!is_master_port(hmodbus)) return MB_Slave_Collect_Message(hmodbus, modbus_msg, modbus_uart_buff);
#ifndef VALVENODE_LITE
    return MB_Master_Collect_Message(hmodbus, modbus_msg, modbus_uart_buff);
#else
    return RS_ERR; /* this image has no master framing */
#endif
}

RS_StatusTypeDef RS_Response(RS_HandleTypeDef *hmodbus, RS_MsgTypeDef *modbus_msg)
{
    // A master has no request to dispatch; its exchange ends in pCallback instead.
    if (!hmodbus || is_master_port(hmodbus)) return RS_ERR;
    return MB_Slave_Response(hmodbus, modbus_msg);
}

} /* extern "C" */
