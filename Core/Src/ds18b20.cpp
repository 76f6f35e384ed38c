/* DS18B20 driver. */
#include "ds18b20.h"

extern "C" {

HAL_StatusTypeDef DS18B20_IsValid(uint8_t *ROM)
{
    if (ROM == nullptr) return HAL_ERROR;
    return ROM[0] == DS18B20_FAMILY_CODE ? HAL_OK : HAL_ERROR;
}

static void search_state_fresh(OneWire_t *OW)
{
    OW->LastDiscrepancy = 0;
    OW->LastDeviceFlag = 0;
    OW->LastFamilyDiscrepancy = 0;
}

/* Lists every device that answers the search, in search order, devices of
 * any family included. The table holds 32 codes: the enumeration stops once
 * it is full, and the search state is made fresh so that the next
 * enumeration starts from the first device again. */
HAL_StatusTypeDef DS18B20_Search(DS18B20_Drv_t *DS, OneWire_t *OW)
{
    if (OW == nullptr || DS == nullptr) return HAL_ERROR;

    search_state_fresh(OW);
    OW->RomCnt = 0;
    while (OW->RomCnt < DS18B20_MAX_DEVICES) {
        if (OneWire_Search(OW, ONEWIRE_CMD_SEARCHROM) == 0u) break;
        OneWire_GetDevRom(OW, DS->DevAddr[OW->RomCnt]);
        OW->RomCnt = static_cast<uint8_t>(OW->RomCnt + 1u);
    }
    search_state_fresh(OW);

    for (uint32_t row = OW->RomCnt; row < DS18B20_MAX_DEVICES; ++row)
        for (uint32_t b = 0; b < 8u; ++b) DS->DevAddr[row][b] = 0;

    return OW->RomCnt > 0u ? HAL_OK : HAL_BUSY;
}

static void address(OneWire_t *OW, uint8_t *ROM, uint8_t command)
{
    (void)OneWire_Reset(OW);
    OneWire_MatchROM(OW, ROM);
    OneWire_WriteByte(OW, command);
}

/* Keeps the alarm limits, writes the resolution, and has the thermometer
 * copy the three bytes into its EEPROM (about 10 ms, not waited for). */
HAL_StatusTypeDef DS18B20_SetResolution(OneWire_t *OW, uint8_t *ROM, DS18B20_Res_t Resolution)
{
    if (OW == nullptr || DS18B20_IsValid(ROM) != HAL_OK) return HAL_ERROR;

    address(OW, ROM, DS18B20_CMD_RSCRATCHPAD);
    (void)OneWire_ReadByte(OW); /* temperature LSB */
    (void)OneWire_ReadByte(OW); /* temperature MSB */
    const uint8_t th = OneWire_ReadByte(OW);
    const uint8_t tl = OneWire_ReadByte(OW);
    (void)OneWire_ReadByte(OW); /* configuration: replaced by the new resolution */
    const uint8_t conf = static_cast<uint8_t>(Resolution);

    address(OW, ROM, DS18B20_CMD_WSCRATCHPAD);
    OneWire_WriteByte(OW, th);
    OneWire_WriteByte(OW, tl);
    OneWire_WriteByte(OW, conf);

    address(OW, ROM, DS18B20_CMD_CPYSCRATCHPAD);
    return HAL_OK;
}

HAL_StatusTypeDef DS18B20_StartConvTAll(OneWire_t *OW)
{
    if (OW == nullptr) return HAL_ERROR;
    (void)OneWire_Reset(OW);
    OneWire_WriteByte(OW, DS18B20_CMD_SKIPROM);
    OneWire_WriteByte(OW, DS18B20_CMD_CONVERTTEMP);
    return HAL_OK;
}

/* A converting thermometer answers read slots with 0, a finished one with 1.
 * The limit is the 12-bit conversion time whatever the resolution; one
 * millisecond more than that, since the tick's current millisecond may have
 * begun just before the start. */
HAL_StatusTypeDef DS18B20_WaitForEndConvertion(OneWire_t *OW)
{
    if (OW == nullptr) return HAL_ERROR;
    const uint32_t tickstart = HAL_GetTick();
    while (OneWire_ReadBit(OW) == 0u) {
        if (HAL_GetTick() - tickstart >= DS18B20_CONVERSION_TIMEOUT_MS + 1u) return HAL_TIMEOUT;
    }
    return HAL_OK;
}

HAL_StatusTypeDef DS18B20_ReadScratchpad(OneWire_t *OW, uint8_t *ROM, uint8_t *Scratchpad)
{
    if (OW == nullptr || ROM == nullptr || Scratchpad == nullptr) return HAL_ERROR;
    address(OW, ROM, DS18B20_CMD_RSCRATCHPAD);
    for (uint32_t i = 0; i < DS18B20_SCRATCHPAD_SIZE; ++i) Scratchpad[i] = OneWire_ReadByte(OW);
    const uint8_t crc = OneWire_CRC8(Scratchpad, DS18B20_SCRATCHPAD_SIZE - 1u);
    return crc == Scratchpad[DS18B20_SCRATCHPAD_SIZE - 1u] ? HAL_OK : HAL_ERROR;
}

/* Converts the scratchpad bytes of the last read: a 16-bit two's-complement
 * count of 1/16 degree, of which the resolution in the configuration byte
 * says how many fraction bits are defined. */
HAL_StatusTypeDef DS18B20_CalcTemperature(OneWire_t *OW, uint8_t *ROM, uint8_t *Scratchpad, float *Destination)
{
    if (OW == nullptr || Scratchpad == nullptr || Destination == nullptr || DS18B20_IsValid(ROM) != HAL_OK)
        return HAL_ERROR;

    uint16_t temperature = static_cast<uint16_t>(Scratchpad[0] + 256u * Scratchpad[1]);
    (void)OneWire_Reset(OW);

    uint8_t minus = 0;
    if ((temperature & 0x8000u) != 0u) {
        temperature = static_cast<uint16_t>(~temperature + 1u);
        minus = 1;
    }

    const uint8_t resolution = Scratchpad[4];
    const int8_t digit = static_cast<int8_t>(static_cast<uint8_t>(temperature >> 4));
    float decimal;
    switch (resolution) {
    case DS18B20_RESOLUTION_9BITS:
        decimal = static_cast<float>((temperature >> 3) & 0x1u) * 0.5f;
        break;
    case DS18B20_RESOLUTION_10BITS:
        decimal = static_cast<float>((temperature >> 2) & 0x3u) * 0.25f;
        break;
    case DS18B20_RESOLUTION_11BITS:
        decimal = static_cast<float>((temperature >> 1) & 0x7u) * 0.125f;
        break;
    case DS18B20_RESOLUTION_12BITS:
        decimal = static_cast<float>(temperature & 0xFu) * 0.0625f;
        break;
    default:
        *Destination = 0.0f;
        return HAL_ERROR;
    }

    float value = static_cast<float>(digit) + decimal;
    if (minus != 0u) value = 0.0f - value;
    *Destination = value;
    return HAL_OK;
}

} /* extern "C" */
