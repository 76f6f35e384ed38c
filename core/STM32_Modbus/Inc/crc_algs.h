/* Checksums over byte buffers: the Modbus RTU frame check (CRC-16/MODBUS)
 * and the common 32-bit CRC. */
#ifndef CRC_ALGS_H
#define CRC_ALGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Running state of crc16 (module level: crc16 is not reentrant; all its
 * callers run at the one priority of the serial ports). */
extern uint8_t uchCRCHi;
extern uint8_t uchCRCLo;
extern uint32_t uIndex;

/* The two byte tables of the table-driven Modbus CRC: with T[n] the CRC of
 * the single byte n (reflected polynomial 0xA001, start 0), auchCRCHi[n] is
 * the low byte of T[n] and auchCRCLo[n] its high byte. Initialised data. */
extern uint8_t auchCRCHi[256];
extern uint8_t auchCRCLo[256];

/* Entry n: CRC of the single byte n under the reflected polynomial
 * 0xEDB88320 with a zero start value. */
extern const uint32_t crc32_table[256];

/* CRC-16/MODBUS of data_size bytes: start 0xFFFF, no final XOR. The low byte
 * of the result is the byte sent first on the wire. */
uint16_t crc16(uint8_t *data, uint32_t data_size);

/* CRC-32 (start 0xFFFFFFFF, final XOR 0xFFFFFFFF). Reentrant. */
uint32_t crc32(uint8_t *data, uint32_t data_size);

#ifdef __cplusplus
}
#endif

#endif
