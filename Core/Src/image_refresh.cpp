/* Refresh of the Modbus data image at the start of every pass. */
#include "image_refresh.h"

#include "modbus_data.h"
#include "rtc.h"
#include "sensor_table.h"

extern "C" {

FuncStat Field_modbus(MB_DataStructureTypeDef *MB_DATA, Flags_TypeDef *flag)
{
    if (MB_DATA == nullptr || flag == nullptr) return FuncERROR;

    /* Rows past the sensor count are zero: the bus search clears them. */
    if (hdallas.ds_devices != nullptr) MB_DATA->InRegs.ID = *hdallas.ds_devices;

#ifndef VALVENODE_LITE
    RTC_ModbusService(MB_DATA); /* the calendar blocks: current calendar, apply-and-status requests */
#endif

    flag->init_tsens = MB_DATA->Coils.init_Tsens;

    (void)packStruct(MB_DATA, STATUS_TSENS_WORDS);

    if (_debug_init != 0u || MB_DATA->Coils.init_param) {
        _debug_init = 0;
        const uint32_t saved = MB_Coils_Lock();
        MB_DATA->Coils.init_param = 0;
        MB_Coils_Unlock(saved);

        /* All found sensors at once, no range check. */
        const uint8_t count = app_sensor_count();
        for (uint8_t i = 0; i < count; ++i) {
            sens[i].set_temp = static_cast<float>(MB_DATA->HoldRegs.set_Temp[i]);
            sens[i].hyst = MB_DATA->HoldRegs.set_hyst[i];
        }
    }
    return FuncOK;
}

/* Connection bit of sensor k = bit k % 16 of status word k / 16, for the
 * found sensors; the bits of the others keep their values. Each word is one
 * read-modify-write that the slave port's coil writes cannot interleave. */
FuncStat packStruct(MB_DataStructureTypeDef *MB_DATA, int sizeARR)
{
    if (MB_DATA == nullptr) return FuncERROR;
    const int words = sizeARR < STATUS_TSENS_WORDS ? sizeARR : STATUS_TSENS_WORDS;
    const uint32_t count = app_sensor_count();
    for (int w = 0; w < words; ++w) {
        uint16_t found = 0;
        uint16_t connected = 0;
        for (uint32_t b = 0; b < 16u; ++b) {
            const uint32_t k = 16u * static_cast<uint32_t>(w) + b;
            if (k >= count) break;
            const uint16_t bit = static_cast<uint16_t>(1u << b);
            found = static_cast<uint16_t>(found | bit);
            if (sens[k].isConnected) connected = static_cast<uint16_t>(connected | bit);
        }
        if (found != 0u) MB_Coil_Word_Update(&MB_DATA->Coils.status_tSens[w].all, found, connected);
    }
    return FuncOK;
}

} /* extern "C" */
