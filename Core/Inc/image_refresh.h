/* Refresh of the Modbus data image at the start of every pass: ROM codes into
 * the input registers, the rescan coil into the application's flag,
 * connection bits into the coils, and, on the apply command, the setpoints
 * and hysteresis values of the holding registers into the sensor table.
 * Main loop only; the slave port reads and writes the same image from its
 * interrupt. */
#ifndef IMAGE_REFRESH_H
#define IMAGE_REFRESH_H

#include "main.h"
#include "modbus_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_TSENS_WORDS 2

FuncStat Field_modbus(MB_DataStructureTypeDef *MB_DATA, Flags_TypeDef *flag);
FuncStat packStruct(MB_DataStructureTypeDef *MB_DATA, int sizeARR);

#ifdef __cplusplus
}
#endif

#endif
