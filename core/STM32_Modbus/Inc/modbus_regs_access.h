/* The register operations that input and holding registers share, by
 * register type. Inline, so that each register module stays a module of
 * its own. */
#ifndef MODBUS_REGS_ACCESS_H
#define MODBUS_REGS_ACCESS_H

#include <stdint.h>
#include "modbus_core.h"
#include "modbus_data.h"

/* n 16-bit words: the odd ones (n mod 4) first in straight-line code, then
 * four to a turn of a loop tested at its end (a taken branch costs more
 * than a load and a store, and one register is the commonest request). */
static inline __attribute__((always_inline)) void MB_Copy_Words(uint16_t *dst, const uint16_t *src, unsigned n)
{
    if (n & 1u) *dst++ = *src++;
    if (n & 2u) {
        const uint16_t a = src[0], b = src[1];
        dst[0] = a;
        dst[1] = b;
        src += 2;
        dst += 2;
    }
    unsigned turns = n / 4u;
    if (turns != 0u) {
        do { /* loop-ok: a copy of n words, ends after its counted turns */
            const uint16_t a = src[0], b = src[1], c = src[2], d = src[3];
            dst[0] = a;
            dst[1] = b;
            dst[2] = c;
            dst[3] = d;
            src += 4;
            dst += 4;
        } while (--turns != 0u);
    }
}

/* Read handler body (03, 04): the requested registers into the record. */
static inline __attribute__((always_inline)) uint8_t MB_Regs_Read_To_Msg(RS_MsgTypeDef *modbus_msg, uint8_t type)
{
    uint16_t *regs = 0;
    if (!modbus_msg) return 0u;
    modbus_msg->Except_Code = MB_DefineRegistersAddress(&regs, modbus_msg->Addr, modbus_msg->Qnt, type);
    if (modbus_msg->Except_Code != ET_NO_ERRORS) return 0u;
    modbus_msg->ByteCnt = (uint8_t)(2u * modbus_msg->Qnt);
    MB_Copy_Words(modbus_msg->MbData, regs, modbus_msg->Qnt);
    return 1u;
}

static inline MB_ExceptionTypeDef MB_Reg_Write_One(uint8_t type, uint16_t Addr, uint16_t WriteVal)
{
    uint16_t *reg = 0;
    const MB_ExceptionTypeDef ex = MB_DefineRegistersAddress(&reg, Addr, 1u, type);
    if (ex == ET_NO_ERRORS) *reg = WriteVal;
    return ex;
}

static inline uint16_t MB_Reg_Read_One(uint8_t type, uint16_t Addr, MB_ExceptionTypeDef *Exception)
{
    uint16_t *reg = 0;
    const MB_ExceptionTypeDef ex = MB_DefineRegistersAddress(&reg, Addr, 1u, type);
    if (Exception) *Exception = ex;
    return ex == ET_NO_ERRORS ? *reg : (uint16_t)0u;
}

#endif
