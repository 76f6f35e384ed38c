/* The application's shared tables and triggers, zero at reset. */
#include "main.h"

extern "C" {

DALLAS_SensorHandleTypeDef sens[SENSOR_TABLE_SIZE];
TEMP_TypeDef temp_sense[SENSOR_TABLE_SIZE];
Flags_TypeDef flag;
/* ROM codes for the first valve records; nothing fills them. */
uint8_t roms[ROM_TABLE_SIZE][8];
/* External apply trigger: the next refresh takes the setpoints over. */
uint8_t _debug_init;
/* External rescan trigger, with the effect of the rescan coil. */
int init_sens;

} /* extern "C" */
