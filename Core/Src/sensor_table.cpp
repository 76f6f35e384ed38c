/* Sensor table provisioning, valve records and bus rescan. */
#include "sensor_table.h"

#include "modbus_data.h"

extern "C" {

uint8_t app_sensor_count(void)
{
    if (hdallas.onewire == nullptr) return 0u;
    const uint8_t found = hdallas.onewire->RomCnt;
    return found > SENSOR_TABLE_SIZE ? static_cast<uint8_t>(SENSOR_TABLE_SIZE) : found;
}

/* The next search starts from the first device of the line again. */
static void search_state_fresh(OneWire_t *ow)
{
    ow->LastDiscrepancy = 0;
    ow->LastDeviceFlag = 0;
    ow->LastFamilyDiscrepancy = 0;
}

/* The node serves the first SENSOR_TABLE_SIZE devices of the search order.
 * Devices beyond them still convert with all the others on every pass (the
 * conversion command goes to every device on the line), and the pass waits
 * for the slowest: each is set to 9 bits, like the served ones, so that a
 * pass keeps its length. Their rows of the code table are cleared and the
 * count is the number served, so that the register image lists exactly the
 * sensors it reads. When the table filled up (more devices than its rows),
 * the line is enumerated once more for the devices the table could not
 * hold. */
static void set_aside_devices_beyond_the_table(void)
{
    OneWire_t *ow = hdallas.onewire;
    DS18B20_Drv_t *ds = hdallas.ds_devices;
    if (ow == nullptr || ds == nullptr || ow->RomCnt <= SENSOR_TABLE_SIZE) return;

    const uint32_t listed = ow->RomCnt > DS18B20_MAX_DEVICES ? DS18B20_MAX_DEVICES : ow->RomCnt;
    for (uint32_t row = SENSOR_TABLE_SIZE; row < listed; ++row) {
        (void)DS18B20_SetResolution(ow, ds->DevAddr[row], DS18B20_RESOLUTION_9BITS);
        for (uint32_t b = 0; b < 8u; ++b) ds->DevAddr[row][b] = 0;
    }
    if (listed == DS18B20_MAX_DEVICES) {
        /* A line holds at most 64 devices of interest here; the bound only
         * keeps a line that answers every search from holding the loop. */
        static const uint32_t kLineLimit = 255u;
        search_state_fresh(ow);
        uint8_t rom[8];
        for (uint32_t n = 0; n < kLineLimit; ++n) {
            if (OneWire_Search(ow, ONEWIRE_CMD_SEARCHROM) == 0u) break;
            if (n < listed) continue;
            OneWire_GetDevRom(ow, rom);
            (void)DS18B20_SetResolution(ow, rom, DS18B20_RESOLUTION_9BITS);
        }
        search_state_fresh(ow);
    }
    ow->RomCnt = static_cast<uint8_t>(SENSOR_TABLE_SIZE);
}

/* Provisions every found sensor with its defaults, publishes them, and
 * binds it to its row of the code table (reading its scratchpad and writing
 * the 9-bit resolution). A binding that fails leaves the handle unread until
 * a later rescan binds it. Handles past the count are not touched. Devices
 * past the table are set aside first (above). */
void reinit_t_sens(void)
{
    set_aside_devices_beyond_the_table();
    const uint8_t count = app_sensor_count();
    for (uint8_t i = 0; i < count; ++i) {
        DALLAS_SensorHandleTypeDef &s = sens[i];
        s.Init.InitParam.Ind = i;
        s.Init.init_func = Dallas_SensorInitByInd;
        s.Init.Resolution = DS18B20_RESOLUTION_9BITS;
        s.set_temp = static_cast<float>(SENSOR_DEFAULT_SETPOINT);
        MB_DATA.HoldRegs.set_Temp[i] = SENSOR_DEFAULT_SETPOINT;
        s.hyst = SENSOR_DEFAULT_HYSTERESIS;
        MB_DATA.HoldRegs.set_hyst[i] = SENSOR_DEFAULT_HYSTERESIS;
        (void)Dallas_AddNewSensors(&hdallas, &s);
    }
}

static uint32_t le_word(const uint8_t *b)
{
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

/* Refreshes the first size_array valve records (at most the table's 30);
 * the first ten take their code from `roms`. */
void init_setpoint_all_T_sense(TEMP_TypeDef *temp_sense, int size_array)
{
    if (temp_sense == nullptr || size_array <= 0) return;
    const uint32_t n = static_cast<uint32_t>(size_array) < SENSOR_TABLE_SIZE ? static_cast<uint32_t>(size_array)
                                                                             : SENSOR_TABLE_SIZE;
    for (uint32_t i = 0; i < n; ++i) {
        TEMP_TypeDef &t = temp_sense[i];
        if (i < ROM_TABLE_SIZE) {
            t.id[0] = le_word(&roms[i][0]);
            t.id[1] = le_word(&roms[i][4]);
        }
        t.count = static_cast<uint16_t>(i + 1u);
        t.location = VALVE_LOCATION;
        t.t_open = VALVE_T_OPEN;
        t.t_close = VALVE_T_CLOSE;
        t.status_T_sense = 1;
    }
}

/* One rescan per request: the request is taken (trigger, flag and coil
 * cleared) before the search, so that a coil write arriving during the
 * search stays set and causes one more. `a` is not used. */
void Check_Tconnect(MB_DataStructureTypeDef *MB_DATA, Flags_TypeDef *flag, DALLAS_HandleTypeDef *hdallas, int *a)
{
    (void)a;
    if (MB_DATA == nullptr || flag == nullptr || hdallas == nullptr) return;
    if (init_sens == 0 && flag->init_tsens == 0u) return;

    init_sens = 0;
    flag->init_tsens = 0;
    const uint32_t saved = MB_Coils_Lock();
    MB_DATA->Coils.init_Tsens = 0;
    MB_Coils_Unlock(saved);

    (void)DS18B20_Search(hdallas->ds_devices, hdallas->onewire);
    reinit_t_sens();
    MB_DATA->InRegs.num_Tsens = app_sensor_count();
}

} /* extern "C" */
