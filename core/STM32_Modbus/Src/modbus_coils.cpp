/* Coil handlers and accessors. Image words hold 16 coils (coil Addr at bit
 * s of word W[0]); request and reply data hold them 8 to a byte, packed by
 * the framing two bytes to an MbData word, first byte high. The handlers
 * move whole words with masks and shifts, so that no coil outside the
 * requested range is read into a reply or changed by a write. */
#include "modbus_coils.h"

#include "modbus_data.h"

extern "C" {

static const uint16_t COIL_ON = 0xFF00u;
static const uint16_t COIL_OFF = 0x0000u;

/* (Qnt - 1) div 8 + 1, truncating toward zero: a quantity of 0 is one byte. */
static int coil_byte_count(uint16_t qnt) { return (static_cast<int>(qnt) - 1) / 8 + 1; }

/* Index of the image word that holds the last requested coil (0 for a
 * quantity of 0). */
static int last_word_index(uint16_t s, uint16_t qnt) { return (static_cast<int>(s) + static_cast<int>(qnt) - 1) / 16; }

/* Bits of image word i that hold requested coils. */
static uint16_t coil_mask(int i, uint16_t s, uint16_t qnt)
{
    const int low = (i == 0) ? static_cast<int>(s) : 0;
    int high = static_cast<int>(s) + static_cast<int>(qnt) - 1 - 16 * i;
    if (high > 15) high = 15;
    if (high < low) return 0u;
    const uint32_t upto = (high >= 15) ? 0xFFFFu : ((1u << (high + 1)) - 1u);
    return static_cast<uint16_t>(upto & ~((1u << low) - 1u));
}

static uint16_t swap_bytes(uint16_t w) { return static_cast<uint16_t>((w << 8) | (w >> 8)); }

uint8_t MB_Process_Read_Coils(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    modbus_msg->Except_Code = MB_DefineCoilsAddress(&W, modbus_msg->Addr, modbus_msg->Qnt, &s, 0u);
    if (modbus_msg->Except_Code != ET_NO_ERRORS) return 0u;

    const uint16_t qnt = modbus_msg->Qnt;
    const int bytes = coil_byte_count(qnt);
    const int words = (bytes + 1) / 2; /* result words that the reply sends */
    modbus_msg->ByteCnt = static_cast<uint8_t>(bytes);

    /* Result word k holds coils Addr + 16k .. Addr + 16k + 15 in bits 0..15;
     * it takes the upper part of image word k and the lower part of word
     * k + 1. Words are finished one behind the loop. */
    const int last = last_word_index(s, qnt);
    uint16_t pending = 0u;
    for (int i = 0; i <= last; ++i) {
        const uint16_t bits = static_cast<uint16_t>(W[i] & coil_mask(i, s, qnt));
        if (i >= 1) {
            pending = static_cast<uint16_t>(pending | ((static_cast<uint32_t>(bits) << (16u - s)) & 0xFFFFu));
            if (i - 1 < words) modbus_msg->MbData[i - 1] = swap_bytes(pending);
        }
        pending = static_cast<uint16_t>(bits >> s);
    }
    if (last < words) modbus_msg->MbData[last] = swap_bytes(pending);
    return 1u;
}

uint8_t MB_Process_Write_Single_Coil(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    if (modbus_msg->Qnt != COIL_ON && modbus_msg->Qnt != COIL_OFF) {
        modbus_msg->Except_Code = ET_ILLEGAL_DATA_VALUE;
        return 0u;
    }
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    modbus_msg->Except_Code = MB_DefineCoilsAddress(&W, modbus_msg->Addr, 1u, &s, 1u);
    if (modbus_msg->Except_Code != ET_NO_ERRORS) return 0u;

    const uint16_t bit = static_cast<uint16_t>(1u << s);
    if (modbus_msg->Qnt == COIL_ON)
        W[0] = static_cast<uint16_t>(W[0] | bit);
    else
        W[0] = static_cast<uint16_t>(W[0] & ~bit);
    return 1u;
}

uint8_t MB_Process_Write_Miltuple_Coils(RS_MsgTypeDef *modbus_msg)
{
    if (!modbus_msg) return 0u;
    const uint16_t qnt = modbus_msg->Qnt;
    if (static_cast<int>(modbus_msg->ByteCnt) != coil_byte_count(qnt)) {
        modbus_msg->Except_Code = ET_ILLEGAL_DATA_VALUE;
        return 0u;
    }
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    modbus_msg->Except_Code = MB_DefineCoilsAddress(&W, modbus_msg->Addr, qnt, &s, 1u);
    if (modbus_msg->Except_Code != ET_NO_ERRORS) return 0u;

    /* D[k]: bit j is the value for coil Addr + 16k + j */
    const int data_words = (modbus_msg->ByteCnt + 1) / 2;
    const int last = last_word_index(s, qnt);
    uint16_t prev = 0u;
    for (int i = 0; i <= last; ++i) {
        const uint16_t d = (i < data_words) ? swap_bytes(modbus_msg->MbData[i]) : 0u;
        uint32_t fresh = static_cast<uint32_t>(d) << s;
        if (i >= 1) fresh |= (static_cast<uint32_t>(prev) << s) >> 16;
        const uint16_t mask = coil_mask(i, s, qnt);
        W[i] = static_cast<uint16_t>((fresh & mask) | (W[i] & ~mask));
        prev = d;
    }
    return 1u;
}

MB_ExceptionTypeDef MB_Coil_Write_Global(uint16_t Addr, MB_CoilsOpTypeDef WriteVal)
{
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    const MB_ExceptionTypeDef ex = MB_DefineCoilsAddress(&W, Addr, 1u, &s, 1u);
    if (ex != ET_NO_ERRORS) return ex;

    const uint16_t bit = static_cast<uint16_t>(1u << s);
    /* a main-loop read-modify-write must not interleave with a coil write
     * of the slave port */
    const uint32_t saved = MB_Coils_Lock();
    switch (WriteVal) {
    case SET_COIL:
        W[0] = static_cast<uint16_t>(W[0] | bit);
        break;
    case RESET_COIL:
        W[0] = static_cast<uint16_t>(W[0] & ~bit);
        break;
    case TOOGLE_COIL:
        W[0] = static_cast<uint16_t>(W[0] ^ bit);
        break;
    default:
        break;
    }
    MB_Coils_Unlock(saved);
    return ex;
}

uint16_t MB_Coil_Read_Global(uint16_t Addr, MB_ExceptionTypeDef *Exception)
{
    MB_ExceptionTypeDef local = ET_NO_ERRORS;
    if (!Exception) Exception = &local;
    uint16_t *W = nullptr;
    uint16_t s = 0u;
    *Exception = MB_DefineCoilsAddress(&W, Addr, 1u, &s, 0u);
    if (*Exception != ET_NO_ERRORS) return 0u;
    return static_cast<uint16_t>(W[0] & (1u << s));
}

} /* extern "C" */
