/* 1-Wire link protocol: the bus master of the sensor bus, in software on one
 * pin. Bus reset with presence detection, write and read time slots, bytes,
 * the ROM search that enumerates the 64-bit codes of all devices, Match ROM,
 * and the Dallas/Maxim CRC-8 that guards codes and scratchpads.
 *
 * ROM codes are 8 bytes, sent least significant bit first, byte 0 first:
 * byte 0 the family, bytes 1 to 6 the serial number, byte 7 the CRC-8 of
 * bytes 0 to 6. Bit n of the code (1 to 64, bus order) is bit (n - 1) % 8 of
 * RomByte[(n - 1) / 8].
 *
 * Main loop only. Write and read slots run with interrupts masked (at most
 * 58 us each), and so does a reset from the release of its low to the
 * sample of the presence pulse (70 us): these are the steps whose timing an
 * interrupt would break. Between slots, during a reset's low and its
 * recovery the bus waits as long as an interrupt takes. */
#ifndef ONEWIRE_H
#define ONEWIRE_H

#include <stdint.h>
#include "vn_chip.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ONEWIRE_CMD_MATCHROM  0x55u
#define ONEWIRE_CMD_SEARCHROM 0xF0u

/* State of the one bus. The search fields carry one enumeration from pass to
 * pass: fresh (all three 0), in progress (LastDeviceFlag 0 after a pass that
 * found a device), finished (LastDeviceFlag 1). */
typedef struct {
    uint8_t LastDiscrepancy;       /* bit where the last pass last took the 0 path */
    uint8_t LastFamilyDiscrepancy; /* the same within the family byte; kept, not consulted */
    uint8_t LastDeviceFlag;        /* 1 once a pass has delivered the last device */
    uint8_t RomByte[8];            /* code found by the last pass */
    uint8_t RomCnt;                /* devices found by the last full enumeration */
    uint16_t DataPin;              /* one-bit pin mask */
    GPIO_TypeDef *DataPort;        /* port of the pin */
} OneWire_t;

void OneWire_Init(OneWire_t *OW);
uint8_t OneWire_Reset(OneWire_t *OW);
void OneWire_WriteBit(OneWire_t *OW, uint8_t bit);
uint8_t OneWire_ReadBit(OneWire_t *OW);
void OneWire_WriteByte(OneWire_t *OW, uint8_t byte);
uint8_t OneWire_ReadByte(OneWire_t *OW);
uint8_t OneWire_Search(OneWire_t *OW, uint8_t Cmd);
void OneWire_GetDevRom(OneWire_t *OW, uint8_t *ROM);
void OneWire_MatchROM(OneWire_t *OW, uint8_t *ROM);
uint8_t OneWire_CRC8(uint8_t *Addr, uint8_t Len);

#ifdef __cplusplus
}
#endif

#endif
