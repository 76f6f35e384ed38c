/* DS18B20 driver: the thermometer's command set over the 1-Wire link.
 * Enumerates the thermometers into the table of ROM codes, sets a
 * thermometer's resolution, starts a conversion on all at once (Skip ROM),
 * waits for its end, reads a scratchpad with its CRC check and turns the raw
 * reading into degrees Celsius. A single thermometer is always addressed by
 * its ROM code (Match ROM). The devices must be externally powered.
 *
 * The code table type DS18B20_Drv_t (32 rows of 8 bytes) is shared with the
 * Modbus data image, which publishes it as input registers. */
#ifndef DS18B20_H
#define DS18B20_H

#include <stdint.h>
#include "modbus_core.h"
#include "onewire.h"
#include "vn_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DS18B20_FAMILY_CODE   0x28u
#define DS18B20_MAX_DEVICES   32u

#define DS18B20_CMD_SKIPROM        0xCCu
#define DS18B20_CMD_CONVERTTEMP    0x44u
#define DS18B20_CMD_RSCRATCHPAD    0xBEu
#define DS18B20_CMD_WSCRATCHPAD    0x4Eu
#define DS18B20_CMD_CPYSCRATCHPAD  0x48u

/* End of conversion is polled for at most this long (the 12-bit time). */
#define DS18B20_CONVERSION_TIMEOUT_MS 750u

/* Resolution codes: the value of the thermometer's configuration register. */
typedef enum {
    DS18B20_RESOLUTION_9BITS = 0x1F,
    DS18B20_RESOLUTION_10BITS = 0x3F,
    DS18B20_RESOLUTION_11BITS = 0x5F,
    DS18B20_RESOLUTION_12BITS = 0x7F
} DS18B20_Res_t;

/* The nine scratchpad bytes, in bus order. */
typedef struct {
    uint8_t TemperatureLSB;
    uint8_t TemperatureMSB;
    uint8_t tHighRegister;
    uint8_t tLowRegister;
    uint8_t ConfigRegister;
    uint8_t reserved;
    uint8_t UserByte3;
    uint8_t UserByte4;
    uint8_t ScratchpadCRC;
} DALLAS_ScratchpadTypeDef;

#define DS18B20_SCRATCHPAD_SIZE 9u

HAL_StatusTypeDef DS18B20_IsValid(uint8_t *ROM);
HAL_StatusTypeDef DS18B20_Search(DS18B20_Drv_t *DS, OneWire_t *OW);
HAL_StatusTypeDef DS18B20_SetResolution(OneWire_t *OW, uint8_t *ROM, DS18B20_Res_t Resolution);
HAL_StatusTypeDef DS18B20_StartConvTAll(OneWire_t *OW);
HAL_StatusTypeDef DS18B20_WaitForEndConvertion(OneWire_t *OW);
HAL_StatusTypeDef DS18B20_ReadScratchpad(OneWire_t *OW, uint8_t *ROM, uint8_t *Scratchpad);
HAL_StatusTypeDef DS18B20_CalcTemperature(OneWire_t *OW, uint8_t *ROM, uint8_t *Scratchpad, float *Destination);

#ifdef __cplusplus
}
#endif

#endif
