/* Sensor handle layer: what the application talks to. Owns the bus's global
 * state (OW, DS, hdallas), brings the bus up, binds one handle per
 * thermometer to a row of the ROM-code table, converts on all thermometers
 * at once and reads each one while tracking whether it answers.
 *
 * Calling order: Dallas_BusFirstInit once; per found thermometer, fill the
 * handle's Init and call Dallas_AddNewSensors; then, repeatedly,
 * Dallas_StartConvertTAll and Dallas_ReadTemperature for each handle.
 * Every operation returns HAL_ERROR for a null handle or timer before doing
 * anything else. Main loop only. */
#ifndef DALLAS_H
#define DALLAS_H

#include <stdint.h>
#include "ds18b20.h"
#include "onewire.h"
#include "vn_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bus handle: the bus, its code table and one scratchpad buffer shared by
 * all thermometers of the bus (reads are strictly one after another). */
typedef struct {
    OneWire_t *onewire;
    DS18B20_Drv_t *ds_devices;
    DALLAS_ScratchpadTypeDef scratchpad;
} DALLAS_HandleTypeDef;

/* Error counters; each wraps at 256. */
typedef struct {
    uint8_t disconnect_cnt;           /* connected -> not answering */
    uint8_t read_temperature_err_cnt; /* scratchpad good, conversion refused */
    uint8_t timeout_convertion_cnt;   /* not updated by this firmware */
    uint8_t write_err_cnt;            /* not updated by this firmware */
} DALLAS_FlagsTypeDef;

struct DALLAS_SensorHandleTypeDef;
typedef HAL_StatusTypeDef (*DALLAS_InitFuncTypeDef)(DALLAS_HandleTypeDef *hdallas,
                                                   struct DALLAS_SensorHandleTypeDef *sensor);

/* How a handle is bound. The firmware uses InitParam.Ind: a row of the code
 * table. */
typedef struct {
    union {
        uint64_t Ind;
        uint64_t ROM;
        struct {
            uint8_t UserByte1;
            uint8_t UserByte2;
            uint8_t UserByte3;
            uint8_t UserByte4;
            uint8_t Reserved[4];
        } UserBytes;
    } InitParam;
    uint8_t Resolution; /* a DS18B20_Res_t code */
    DALLAS_InitFuncTypeDef init_func;
} DALLAS_InitStructTypeDef;

/* One thermometer. */
typedef struct DALLAS_SensorHandleTypeDef {
    unsigned isConnected : 1;   /* last read passed the CRC */
    unsigned isInitialized : 1; /* bound and resolution written */
    unsigned isLost : 1;        /* last read failed */
    uint16_t lost_cnt;          /* counted by the application: passes that found isLost */
    DALLAS_FlagsTypeDef f;
    float set_temp;             /* the application's setpoint, degrees C */
    uint16_t hyst;              /* the application's hysteresis, whole degrees */
    DALLAS_HandleTypeDef *hdallas;
    uint64_t sensROM;           /* ROM code, byte 0 (family) in the lowest byte */
    float temperature;          /* last reading, degrees C; 0.0 after a failed read */
    DALLAS_InitStructTypeDef Init;
} DALLAS_SensorHandleTypeDef;

typedef enum { DALLAS_WAIT_NONE = 0, DALLAS_WAIT_BUS = 1, DALLAS_WAIT_DELAY = 2 } DALLAS_WaitConvertionTypeDef;

extern OneWire_t OW;
extern DS18B20_Drv_t DS;
extern DALLAS_HandleTypeDef hdallas;

HAL_StatusTypeDef Dallas_BusFirstInit(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef Dallas_AddNewSensors(DALLAS_HandleTypeDef *hdallas, DALLAS_SensorHandleTypeDef *sensor);
HAL_StatusTypeDef Dallas_SensorInitByInd(DALLAS_HandleTypeDef *hdallas, DALLAS_SensorHandleTypeDef *sensor);
HAL_StatusTypeDef Dallas_SensorInit(DALLAS_HandleTypeDef *hdallas, DALLAS_SensorHandleTypeDef *sensor, uint8_t *ROM);
HAL_StatusTypeDef Dallas_ReadScratchpad(DALLAS_SensorHandleTypeDef *sensor);
HAL_StatusTypeDef Dallas_IsConnected(DALLAS_SensorHandleTypeDef *sensor);
HAL_StatusTypeDef Dallas_ReadTemperature(DALLAS_SensorHandleTypeDef *sensor);
HAL_StatusTypeDef Dallas_StartConvertTAll(DALLAS_HandleTypeDef *hdallas, DALLAS_WaitConvertionTypeDef waitCondition,
                                          uint8_t dallas_delay_ms);

#ifdef __cplusplus
}
#endif

#endif
