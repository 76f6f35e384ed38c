/* Sensor table provisioning, valve records and bus rescan. Every found
 * sensor gets one handle in `sens`, in search order, with the default
 * setpoint and hysteresis (also published in the holding registers) and its
 * binding to its row of the ROM-code table. A rescan, asked for by the
 * rescan coil or by `init_sens`, searches the bus again and provisions anew,
 * overwriting any setpoint the master has written. Main loop only. */
#ifndef SENSOR_TABLE_H
#define SENSOR_TABLE_H

#include "main.h"
#include "modbus_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SENSOR_DEFAULT_SETPOINT   20u /* degrees C */
#define SENSOR_DEFAULT_HYSTERESIS 1u  /* degrees C */

/* Valve record defaults. */
#define VALVE_LOCATION 1u
#define VALVE_T_OPEN   22u
#define VALVE_T_CLOSE  18u

/* Sensors the application serves: the count of the last bus search, at most
 * the SENSOR_TABLE_SIZE handles of `sens` (0 before the bus is set up). Every
 * per-sensor loop of the application runs below it. */
uint8_t app_sensor_count(void);

void reinit_t_sens(void);
void init_setpoint_all_T_sense(TEMP_TypeDef *temp_sense, int size_array);
void Check_Tconnect(MB_DataStructureTypeDef *MB_DATA, Flags_TypeDef *flag, DALLAS_HandleTypeDef *hdallas, int *a);

#ifdef __cplusplus
}
#endif

#endif
