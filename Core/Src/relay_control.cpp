/* Hysteresis relay control. */
#include "relay_control.h"

#include "modbus_data.h"
#include "sensor_table.h"

extern "C" {

/* Judges the temperatures read in the previous pass. The band limits belong
 * to the hold band; with H = 0 there is no band and only T = S clears both.
 * A temperature that is not a number fails every ordered comparison and
 * counts as below the band. Each change is a locked read-modify-write of
 * its coil word, so a coil write of the master is never lost. */
FuncStat value_control(void)
{
    const uint8_t count = app_sensor_count();
    uint16_t *const on = &MB_DATA.Coils.relay_struct_on.all;
    uint16_t *const off = &MB_DATA.Coils.relay_struct_off.all;

    for (uint8_t i = 0; i < count; ++i) {
        /* Sensors from the 17th on have no relay bits. */
        if (i >= RELAY_BITS) break;
        const uint16_t m = static_cast<uint16_t>(1u << i);
        const float T = sens[i].temperature;
        const float S = sens[i].set_temp;
        const float H = static_cast<float>(sens[i].hyst);
        const float lo = S - H;
        const float hi = S + H;

        if (!(T >= lo)) {
            MB_Coil_Word_Update(off, 0, m);
            MB_Coil_Word_Update(on, m, 0);
        } else if (!(T <= hi)) {
            MB_Coil_Word_Update(off, m, 0);
            MB_Coil_Word_Update(on, 0, m);
        } else if (T == S) {
            MB_Coil_Word_Update(on, m, 0);
            MB_Coil_Word_Update(off, m, 0);
        }
    }
    return FuncOK;
}

} /* extern "C" */
