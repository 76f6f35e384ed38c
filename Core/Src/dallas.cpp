/* Sensor handle layer: the bus's globals, bus start-up, binding of handles
 * to thermometers, conversion of all, and reads with connection tracking. */
#include "dallas.h"

#include "board.h"

extern "C" {

OneWire_t OW;
DS18B20_Drv_t DS;
DALLAS_HandleTypeDef hdallas;

/* A handle keeps its ROM code as one 64-bit number, byte 0 lowest; the bus
 * operations take the 8 bytes in bus order. */
static void rom_bytes(uint64_t code, uint8_t rom[8])
{
    for (uint32_t i = 0; i < 8u; ++i) rom[i] = static_cast<uint8_t>(code >> (8u * i));
}

static uint64_t rom_code(const uint8_t *rom)
{
    uint64_t code = 0;
    for (uint32_t i = 0; i < 8u; ++i) code |= static_cast<uint64_t>(rom[i]) << (8u * i);
    return code;
}

static uint8_t *scratchpad_bytes(DALLAS_HandleTypeDef *h)
{
    return reinterpret_cast<uint8_t *>(&h->scratchpad);
}

/* Starts TIM1 (the microsecond clock of the bus), binds the bus handle to
 * the bus pin and searches the bus. HAL_ERROR when no device was found; a
 * timer that does not start leaves the bus untouched, since every slot
 * waits on its counter. */
HAL_StatusTypeDef Dallas_BusFirstInit(TIM_HandleTypeDef *htim)
{
    if (htim == nullptr) return HAL_ERROR;
    if (HAL_TIM_Base_Start(htim) != HAL_OK) return HAL_ERROR;

    hdallas.onewire = &OW;
    hdallas.ds_devices = &DS;
    OW.DataPin = ONEWIRE_Pin;
    OW.DataPort = ONEWIRE_GPIO_Port;

    OneWire_Init(&OW);
    return DS18B20_Search(&DS, &OW) == HAL_OK ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef Dallas_AddNewSensors(DALLAS_HandleTypeDef *hdallas, DALLAS_SensorHandleTypeDef *sensor)
{
    if (hdallas == nullptr || sensor == nullptr || sensor->Init.init_func == nullptr) return HAL_ERROR;
    sensor->hdallas = hdallas;
    return sensor->Init.init_func(hdallas, sensor);
}

/* Binds the handle to the row of the code table named by Init.InitParam.Ind.
 * An index past the table's 32 rows is refused without bus traffic and
 * leaves the handle unbound (it is not read). */
HAL_StatusTypeDef Dallas_SensorInitByInd(DALLAS_HandleTypeDef *hdallas, DALLAS_SensorHandleTypeDef *sensor)
{
    if (hdallas == nullptr || sensor == nullptr || hdallas->ds_devices == nullptr) return HAL_ERROR;
    const uint64_t ind = sensor->Init.InitParam.Ind;
    if (ind >= DS18B20_MAX_DEVICES) {
        sensor->isInitialized = 0;
        return HAL_ERROR;
    }
    return Dallas_SensorInit(hdallas, sensor, hdallas->ds_devices->DevAddr[static_cast<uint32_t>(ind)]);
}

HAL_StatusTypeDef Dallas_SensorInit(DALLAS_HandleTypeDef *hdallas, DALLAS_SensorHandleTypeDef *sensor, uint8_t *ROM)
{
    if (hdallas == nullptr || sensor == nullptr || ROM == nullptr) return HAL_ERROR;

    sensor->hdallas = hdallas;
    sensor->sensROM = rom_code(ROM);

    HAL_StatusTypeDef status = Dallas_ReadScratchpad(sensor);
    if (status == HAL_OK)
        status = DS18B20_SetResolution(hdallas->onewire, ROM, static_cast<DS18B20_Res_t>(sensor->Init.Resolution));
    sensor->isInitialized = status == HAL_OK ? 1u : 0u;
    return status;
}

HAL_StatusTypeDef Dallas_ReadScratchpad(DALLAS_SensorHandleTypeDef *sensor)
{
    if (sensor == nullptr || sensor->hdallas == nullptr) return HAL_ERROR;
    uint8_t rom[8];
    rom_bytes(sensor->sensROM, rom);
    return DS18B20_ReadScratchpad(sensor->hdallas->onewire, rom, scratchpad_bytes(sensor->hdallas));
}

/* A scratchpad that passes its CRC means the thermometer answers. A failure
 * marks it lost with 0.0 as its temperature and counts the transition from
 * connected once. */
HAL_StatusTypeDef Dallas_IsConnected(DALLAS_SensorHandleTypeDef *sensor)
{
    if (sensor == nullptr) return HAL_ERROR;
    if (Dallas_ReadScratchpad(sensor) == HAL_OK) {
        sensor->isConnected = 1;
        sensor->isLost = 0;
        return HAL_OK;
    }
    sensor->temperature = 0.0f;
    if (sensor->isConnected) sensor->f.disconnect_cnt = static_cast<uint8_t>(sensor->f.disconnect_cnt + 1u);
    sensor->isLost = 1;
    sensor->isConnected = 0;
    return HAL_BUSY;
}

/* Reads what the thermometer measured at the last conversion of all. An
 * unbound handle is skipped with no bus traffic. */
HAL_StatusTypeDef Dallas_ReadTemperature(DALLAS_SensorHandleTypeDef *sensor)
{
    if (sensor == nullptr) return HAL_ERROR;
    if (!sensor->isInitialized) return HAL_ERROR;

    const HAL_StatusTypeDef connected = Dallas_IsConnected(sensor);
    if (connected != HAL_OK) return connected;

    uint8_t rom[8];
    rom_bytes(sensor->sensROM, rom);
    const HAL_StatusTypeDef status = DS18B20_CalcTemperature(sensor->hdallas->onewire, rom,
                                                             scratchpad_bytes(sensor->hdallas), &sensor->temperature);
    if (status != HAL_OK)
        sensor->f.read_temperature_err_cnt = static_cast<uint8_t>(sensor->f.read_temperature_err_cnt + 1u);
    return status;
}

/* Conversion time in milliseconds for a resolution code; 0 for any other
 * value. */
static uint32_t conversion_ms(uint8_t resolution)
{
    switch (resolution) {
    case DS18B20_RESOLUTION_9BITS: return 94u;
    case DS18B20_RESOLUTION_10BITS: return 188u;
    case DS18B20_RESOLUTION_11BITS: return 375u;
    case DS18B20_RESOLUTION_12BITS: return 750u;
    default: return 0u;
    }
}

/* With DALLAS_WAIT_DELAY the third argument is a resolution code whose
 * conversion time is waited out; the name is historical. */
HAL_StatusTypeDef Dallas_StartConvertTAll(DALLAS_HandleTypeDef *hdallas, DALLAS_WaitConvertionTypeDef waitCondition,
                                          uint8_t dallas_delay_ms)
{
    if (hdallas == nullptr) return HAL_ERROR;
    const HAL_StatusTypeDef result = DS18B20_StartConvTAll(hdallas->onewire);
    if (result != HAL_OK) return result;

    switch (waitCondition) {
    case DALLAS_WAIT_BUS:
        return DS18B20_WaitForEndConvertion(hdallas->onewire);
    case DALLAS_WAIT_DELAY: {
        const uint32_t delayValueMs = conversion_ms(dallas_delay_ms);
        HAL_Delay(delayValueMs);
        return HAL_OK;
    }
    default:
        return HAL_OK;
    }
}

} /* extern "C" */
