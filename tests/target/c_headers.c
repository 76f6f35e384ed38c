/* The firmware's interfaces are C: every public header compiles as C, so the
 * object modules link into C applications as they do into C++ ones. */
#include "activitylamp.h"
#include "board.h"
#include "crc_algs.h"
#include "dallas.h"
#include "ds18b20.h"
#include "image_refresh.h"
#include "main.h"
#include "modbus.h"
#include "modbus_coils.h"
#include "modbus_core.h"
#include "modbus_data.h"
#include "modbus_devid.h"
#include "modbus_diag.h"
#include "modbus_master.h"
#include "modbus_regs.h"
#include "modbus_regs_access.h"
#include "modbus_slave.h"
#include "onewire.h"
#include "onewire_port.h"
#include "recordlog.h"
#include "relay_control.h"
#include "rs_message.h"
#include "rtc.h"
#include "sensor_table.h"
#include "vn_hal.h"

uint16_t vn_c_header_check(uint8_t *frame, uint32_t n);
uint16_t vn_c_header_check(uint8_t *frame, uint32_t n)
{
    MB_ExceptionTypeDef ex;
    uint16_t value = MB_Input_Read_Global(1200u, &ex);
    return (uint16_t)(crc16(frame, n) ^ value ^ (uint16_t)ex);
}
